#include "core/html_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qor {
namespace {

TEST(EscapeHTMLTest, WritesTheFiveCharacters) {
  EXPECT_EQ(EscapeHTML(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML(std::string_view("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(EscapeHTML(""), "");
}

}  // namespace
}  // namespace qor
