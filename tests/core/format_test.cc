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
      {Format("%.2f %t %q", 1.5, true, "a\"b"), "1.50 true \"a\\\"b\""},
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

}  // namespace
}  // namespace qor
