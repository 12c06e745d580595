#include "core/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

TEST(UnicodeCaseTest, MapsLettersAndKeepsEverythingElse) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"joão", "joão", "JOÃO"},
      {"Ação Ñandú", "ação ñandú", "AÇÃO ÑANDÚ"},
      {"ΑΒΓ дом", "αβγ дом", "ΑΒΓ ДОМ"},
      {"abc-123_/.", "abc-123_/.", "ABC-123_/."},
      // Bytes that are not UTF-8 pass through unchanged.
      {"a\xff" "b", "a\xff" "b", "A\xff" "B"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnicodeLower(c.in), c.lower) << c.in;
    EXPECT_EQ(UnicodeUpper(c.in), c.upper) << c.in;
  }
}

}  // namespace
}  // namespace qor
