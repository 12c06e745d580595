#include "core/format.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(FormatTest, Table) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("Unable to open file {%s}. Error: %s", "a.txt", Status::Error("denied")),
       "Unable to open file {a.txt}. Error: denied"},
      {Format("[%d-%d] [%s] ", int64_t{7}, 2, std::string("M1")), "[7-2] [M1] "},
      {Format("%d%%", 50), "50%"},
      {Format("%05d|%-4s|%4s", 42, "ab", "cd"), "00042|ab  |  cd"},
      // Widths count bytes: the program's own texts are ASCII.
      {Format("%3s|%-3s|", "é", "é"), " é|é |"},
      {Format("%.2f %t %q", 1.5, true, "a\"b"), "1.50 true \"a\\\"b\""},
      // Control bytes quoted with lower-case hex; a backslash doubled.
      {Format("%q", "a\\b\n\x01\x7f"), "\"a\\\\b\\n\\x01\\x7f\""},
      {Format("%x %X", 255, "\x01\xff"), "ff 01FF"},
      {Format("%v %v", 3u, false), "3 false"},
      // Mistakes show in the output instead of reading past the arguments.
      {Format("%s and %s", "one"), "one and %!s(MISSING)"},
      {Format("%d", "text"), "%!d(string=text)"},
      {Format("plain", 1), "plain%!(EXTRA int=1)"},
      // A text that comes from outside is an argument, never a format.
      {Format("%s", "100%d"), "100%d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Format pads by bytes, template values by characters; numbers read the same
// either way.
TEST(FormatTest, PaddingCountsBytesOrCharacters) {
  FormatSpec width4;
  width4.width = 4;
  FormatSpec zeros = width4;
  zeros.zero = true;
  FormatSpec left = width4;
  left.minus = true;
  struct Case {
    std::string body;
    FormatSpec spec;
    bool zero_ok;
    size_t zero_after;
    std::string bytes, characters;
  } cases[] = {
      {"ab", width4, false, 0, "  ab", "  ab"},
      {"ção", width4, false, 0, "ção", " ção"},  // five bytes, three characters
      {"ção", left, false, 0, "ção", "ção "},
      {"-7", zeros, true, 1, "-007", "-007"},  // zeros after the sign
      {"é", zeros, false, 0, "  é", "   é"},   // zeros only where allowed
      {"abcde", width4, false, 0, "abcde", "abcde"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PadToWidthInBytes(c.body, c.spec, c.zero_ok, c.zero_after), c.bytes) << c.body;
    EXPECT_EQ(PadToWidthInCharacters(c.body, c.spec, c.zero_ok, c.zero_after), c.characters) << c.body;
  }
}

}  // namespace
}  // namespace qor
