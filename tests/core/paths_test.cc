#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace qor {
namespace {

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
  EXPECT_EQ(Join("/opt/app/", "", "../x", "y/"), "/opt/x/y");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(std::string("a"), "/b"), "a/b");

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

  EXPECT_EQ(Split("a/b/c.txt"), (std::pair<std::string, std::string>{"a/b/", "c.txt"}));
  EXPECT_EQ(Split("c"), (std::pair<std::string, std::string>{"", "c"}));
  EXPECT_EQ(Ext("/a.b/c.tar.gz"), ".gz");
  EXPECT_EQ(Ext("/a.b/c"), "");
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(PathsTest, IsPlainEntryName) {
  EXPECT_TRUE(IsPlainEntryName("a.txt"));
  EXPECT_TRUE(IsPlainEntryName("..a"));
  EXPECT_TRUE(IsPlainEntryName("a\\b"));  // a backslash is an ordinary character here
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("/etc"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsPlainEntryName(bad)) << bad;
  }
}

// A tree where another account could redirect some of the folders. Every
// folder is root's with mode 0755 unless a row says otherwise.
TEST(PathsTest, CheckFolderNotRedirectable) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  testing::TempDir tmp;
  const std::string t = tmp.path();
  ASSERT_EQ(chmod(t.c_str(), 0755), 0);
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = t + "/" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : nobody->gid), 0) << path;
  };
  auto link = [&](const std::string& target, const std::string& name, uid_t owner = 0) {
    const std::string path = t + "/" + name;
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner == 0 ? 0 : nobody->gid), 0) << path;
  };
  folder("safe", 0755);
  folder("safe/in", 0755);
  folder("open", 0777);  // an exchange folder for all, without the sticky bit
  folder("open/in", 0755);
  folder("sticky", 01777);  // as /tmp
  folder("sticky/mine", 0755);
  folder("sticky/theirs", 0755, nobody->uid);  // made first by another account
  folder("sticky/mine/theirs", 0755, nobody->uid);
  link(t + "/safe/in", "sticky/their-link", nobody->uid);
  link("../open/in", "safe/to-open");
  link("loop", "safe/loop");

  const std::string open = "every account may rename entries in {" + t + "/open} (writable by all, no sticky bit)";
  const struct {
    std::string folder;
    std::string reason;  // after "folder {<folder>} is refused: "; empty when accepted
  } cases[] = {
      {t + "/safe/in", ""},
      {t + "/safe/in/not/yet/made", ""},  // made later inside a checked folder
      {t + "/open", ""},                  // its own mode is not judged
      {t + "/open/in", open},
      {t + "/open/not-yet", open},
      {t + "/safe/../open/./in", open},
      {t + "/safe/to-open", open},  // through a link, its target is checked
      {t + "/sticky/mine", ""},
      // An entry of another account inside a folder that all may write.
      {t + "/sticky/theirs",
       "{" + t + "/sticky/theirs} in the shared folder {" + t + "/sticky} belongs to another account (uid " +
           std::to_string(nobody->uid) + ")"},
      {t + "/sticky/their-link/x",
       "{" + t + "/sticky/their-link} in the shared folder {" + t + "/sticky} belongs to another account (uid " +
           std::to_string(nobody->uid) + ")"},
      // Owned by another account, but inside a folder only root may write.
      {t + "/sticky/mine/theirs", ""},
      {t + "/safe/loop", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    Status s = CheckFolderNotRedirectable(c.folder);
    EXPECT_EQ(s.message(), c.reason.empty() ? "" : "folder {" + c.folder + "} is refused: " + c.reason) << c.folder;
  }

  // A relative folder is taken from the working directory.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir((t + "/open").c_str()), 0);
  EXPECT_EQ(CheckFolderNotRedirectable("in").message(), "folder {in} is refused: " + open);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace qor
