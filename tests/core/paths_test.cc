/*
 * Checks the lexical path helpers: cleaning, joining, splitting into base, folder and extension,
 * absoluteness, and whether a name is a single plain entry.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

// Clean works on the text alone. It merges repeated slashes, drops ".", and cancels each ".."
// against the name before it, so "a/b/../c" becomes "a/c".
TEST(PathsTest, Clean) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},        // nothing above the root
      {"../a/..", ".."},      // a relative path keeps leading ".."
      {"a/../..", ".."},
      {"a/../../b/../..", "../.."},
      {"a/..", "."},
      {"/a/b/../../..", "/"},
      {"..a/b..", "..a/b.."},  // dots inside names are names
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathsTest, JoinBaseDirSplit) {
  EXPECT_EQ(Join("/opt/app", "Logs"), "/opt/app/Logs");
  // Join leaves out empty parts and cleans the result: "/opt/app/" with "../x" and "y/" gives
  // "/opt/x/y".
  EXPECT_EQ(Join("/opt/app/", "", "../x", "y/"), "/opt/x/y");
  EXPECT_EQ(Join("", "a"), "a");
  // When every part is empty the result is "", not the "." Clean would give.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(std::string("a"), "/b"), "a/b");

  // Base and Dir ignore trailing and repeated slashes, and Dir returns a cleaned folder.
  struct Case {
    std::string_view in, base, dir;
  } cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a", "a", "."},
      {"/a", "a", "/"},
      {"a/b/", "b", "a/b"},
      {"a//b//", "b", "a/b"},
      {"/x/y.txt", "y.txt", "/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }

  // Unlike Dir, Split keeps the trailing slash in its folder part and gives "" when there is none.
  EXPECT_EQ(Split("a/b/c.txt"), (std::pair<std::string, std::string>{"a/b/", "c.txt"}));
  EXPECT_EQ(Split("c"), (std::pair<std::string, std::string>{"", "c"}));
  // Ext looks only at the last name, so the dot in "a.b" does not count.
  EXPECT_EQ(Ext("/a.b/c.tar.gz"), ".gz");
  EXPECT_EQ(Ext("/a.b/c"), "");
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

// A plain entry name is non-empty, is neither "." nor "..", and holds no slash or NUL byte.
TEST(PathsTest, IsPlainEntryName) {
  EXPECT_TRUE(IsPlainEntryName("a.txt"));
  EXPECT_TRUE(IsPlainEntryName("..a"));
  EXPECT_TRUE(IsPlainEntryName("a\\b"));  // a backslash is an ordinary character here
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("/etc"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsPlainEntryName(bad)) << bad;
  }
}

}  // namespace
}  // namespace qor
