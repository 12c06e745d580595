#include "core/line_ends.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

// Converts input split into two chunks at split, collecting the runs.
std::string Convert(std::string_view input, std::string_view eol, size_t split) {
  std::string out;
  LineEndWriter write = [&out](std::string_view run) {
    EXPECT_FALSE(run.empty());
    out.append(run);
    return Status::OK();
  };
  EXPECT_TRUE(ConvertLineEnds(input.substr(0, split), eol, write).ok());
  EXPECT_TRUE(ConvertLineEnds(input.substr(split), eol, write).ok());
  return out;
}

TEST(LineEndsTest, ConvertsTheSameAtEveryChunkSplit) {
  using namespace std::string_literals;
  struct Case {
    std::string input, linux_out, windows_out;
  } cases[] = {
      {"", "", ""},
      {"a\r\nb\nc\r", "a\nb\nc", "a\r\nb\r\nc"},           // mixed ends, lone CR at the end dropped
      {"a\rb\rc", "abc", "abc"},                           // classic Mac ends vanish
      {"\n\n", "\n\n", "\r\n\r\n"},                        // empty lines
      {"x\r\n", "x\n", "x\r\n"},                           // CR LF stays as it is for windows
      {"no end", "no end", "no end"},                      // no line end is added
      {"\0\xff\r\n\xe9"s, "\0\xff\n\xe9"s, "\0\xff\r\n\xe9"s},  // NUL and non-ASCII copied
  };
  for (const Case& c : cases) {
    for (size_t split = 0; split <= c.input.size(); ++split) {
      EXPECT_EQ(Convert(c.input, kLinuxLineEnd, split), c.linux_out) << c.input << " split " << split;
      EXPECT_EQ(Convert(c.input, kWindowsLineEnd, split), c.windows_out) << c.input << " split " << split;
    }
  }
}

TEST(LineEndsTest, StopsAtTheFirstWriteError) {
  int calls = 0;
  Status s = ConvertLineEnds("a\nb\nc", kLinuxLineEnd, [&calls](std::string_view) {
    ++calls;
    return Status::Error("disk full");
  });
  EXPECT_EQ(s.message(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qor
