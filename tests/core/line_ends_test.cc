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
  LineEndConverter converter(eol);
  EXPECT_TRUE(converter.Convert(input.substr(0, split), write).ok());
  EXPECT_TRUE(converter.Convert(input.substr(split), write).ok());
  EXPECT_TRUE(converter.Finish(write).ok());
  return out;
}

TEST(LineEndsTest, ConvertsTheSameAtEveryChunkSplit) {
  using namespace std::string_literals;
  struct Case {
    std::string input, linux_out, windows_out;
  } cases[] = {
      {"", "", ""},
      {"a\r\nb\nc\r", "a\nb\nc\r", "a\r\nb\r\nc\r"},       // mixed ends, a lone CR at the end kept
      {"a\rb\rc", "a\rb\rc", "a\rb\rc"},                   // lone CRs are data: kept
      {"a\r\r\nb", "a\r\nb", "a\r\r\nb"},                  // a CR before a CR LF pair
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
  LineEndConverter converter(kLinuxLineEnd);
  Status s = converter.Convert("a\nb\nc", [&calls](std::string_view) {
    ++calls;
    return Status::Error("disk full");
  });
  EXPECT_EQ(s.message(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qor
