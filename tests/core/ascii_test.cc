/*
 * Checks that the ASCII helpers touch only ASCII: case mapping changes letters A to Z alone, and
 * trimming strips only ASCII whitespace from both ends.
 */
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace qor {
namespace {

TEST(AsciiTest, CaseLeavesOtherBytes) {
  // The two trailing non-ASCII bytes pass through unchanged in both directions.
  EXPECT_EQ(AsciiLower("Mixed-CASE_09 \xC3\x89"), "mixed-case_09 \xC3\x89");
  EXPECT_EQ(AsciiUpper("Mixed-case_09 \xC3\xA9"), "MIXED-CASE_09 \xC3\xA9");
}

TEST(AsciiTest, TrimKeepsOtherBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xC2\xA0" "a\xC2\xA0", "\xC2\xA0" "a\xC2\xA0"},  // a no-break space is text here
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimAsciiSpace(in), want) << in;
}

}  // namespace
}  // namespace qor
