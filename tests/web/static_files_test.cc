// The pieces of the static-file code that need no server: byte ranges,
// HTTP times and types by extension.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/static_files.h"

namespace qor::web {
namespace {

TEST(StaticFilesTest, ParseRange) {
  struct Case {
    const char* header;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // start, length
    const char* error;
  } cases[] = {
      {"", {}, nullptr},
      {"bytes=0-0", {{0, 1}}, nullptr},
      {"bytes=5-", {{5, 5}}, nullptr},
      {"bytes=-3", {{7, 3}}, nullptr},
      {"bytes=-30", {{0, 10}}, nullptr},
      {"bytes=2-100", {{2, 8}}, nullptr},
      {"bytes= 1-2 , ,4-5", {{1, 2}, {4, 2}}, nullptr},
      {"bytes=10-, 1-1", {{1, 1}}, nullptr},  // the range past the end is dropped
      {"bytes=10-20", {}, "invalid range: failed to overlap"},
      {"bytes=-0", {}, "invalid range: failed to overlap"},  // the last none
      {"bytes=3-2", {}, "invalid range"},
      {"bytes=x-2", {}, "invalid range"},
      {"bytes=-", {}, "invalid range"},
      {"bytes=5", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ParseRange(c.header, 10);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
      // ServeFile tells the two errors apart by code, never by text.
      EXPECT_EQ(r.status().IsOutOfRange(), std::string_view(c.error) == "invalid range: failed to overlap");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const ByteRange& b : r.value()) got.emplace_back(b.start, b.length);
    EXPECT_EQ(got, c.ranges);
  }
}

TEST(StaticFilesTest, HttpTimes) {
  EXPECT_EQ(FormatHTTPTime(1717243200), "Sat, 01 Jun 2024 12:00:00 GMT");
  for (const char* text : {"Sat, 01 Jun 2024 12:00:00 GMT", "Saturday, 01-Jun-24 12:00:00 GMT", "Sat Jun  1 12:00:00 2024"}) {
    EXPECT_EQ(ParseHTTPTime(text), 1717243200) << text;
  }
  EXPECT_EQ(ParseHTTPTime("2024-06-01"), std::nullopt);
  EXPECT_EQ(TypeByExtension("a/B.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("noext"), "");
}

}  // namespace
}  // namespace qor::web
