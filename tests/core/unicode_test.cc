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

// What a reader cannot see around a name is no part of it; inside the
// name it stays.
TEST(TrimInvisibleTest, TrimsBlanksAndInvisibleCharactersAround) {
  const struct {
    std::string text, trimmed;
  } cases[] = {
      {" \tBANK\r\n", "BANK"},
      {"\xC2\xA0" "BANK\xC2\xA0", "BANK"},                    // no-break spaces
      {"\xEF\xBB\xBF" "BANK", "BANK"},                         // a byte-order mark
      {"BANK\xE2\x80\x8B\xE3\x80\x80", "BANK"},             // zero-width and ideographic spaces
      {"MY\xC2\xA0" "BANK", "MY\xC2\xA0" "BANK"},             // inside, kept
      {"\xC3\xA3o", "\xC3\xA3o"},                             // letters outside ASCII are text
      {"BANK\xFF", "BANK\xFF"},                                 // so are bytes that are not UTF-8
      {"\xA0" "BANK", "\xA0" "BANK"},                           // ... a lone continuation byte included
      {"\xC2\xA0 \xEF\xBB\xBF", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimInvisible(c.text), c.trimmed) << VisibleText(c.text);
}

// A name shown in a message hides nothing: what cannot be seen is escaped.
TEST(VisibleTextTest, EscapesWhatCannotBeSeen) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"BANK", "BANK"},
      {" Pad ", " Pad "},                                  // the braces around it show ASCII blanks
      {"\xEF\xBB\xBF" "BANK", "\\uFEFFBANK"},            // a byte-order mark
      {"BA\xE2\x80\x8BNK", "BA\\u200BNK"},                // a zero-width space
      {"\xC2\xA0" "A", "\\u00A0A"},                       // a no-break space
      {"a\xC2\x85" "b", "a\\u0085b"},                     // a C1 control
      {"\xF3\xA0\x80\x81" "x", "\\U000E0001x"},          // a tag character
      {std::string("t\tn\nz\0", 6), "t\\tn\\nz\\x00"},  // control bytes
      {"caf\xE9", "caf\\xE9"},                             // not UTF-8
      {"S\xC3\xA3o Paulo \xE2\x82\xAC", "S\xC3\xA3o Paulo \xE2\x82\xAC"},  // letters and signs stay
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace qor
