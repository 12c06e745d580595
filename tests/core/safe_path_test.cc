#include "core/safe_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/recording_file_system.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::Step;
using testing::Steps;

// A tree where another account could redirect some of the folders. Every
// entry is root's, every folder of mode 0755, unless made otherwise.
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nobody_ = testing::Nobody();
    if (nobody_ == nullptr) GTEST_SKIP() << "needs root and the account nobody";
    ASSERT_EQ(chmod(t_.c_str(), 0755), 0);
    Folder("safe", 0755);
    Folder("safe/in", 0755);
    Folder("open", 0777);  // an exchange folder for all, without the sticky bit
    Folder("open/in", 0755);
    Folder("group", 0775, 0, nobody_->gid);  // its group may write
    Folder("group/in", 0755);
    Folder("theirs", 0755, nobody_->uid);  // another account's own folder
    Folder("theirs/in", 0755);
    Folder("sticky", 01777);  // as /tmp
    Folder("sticky/mine", 0755);
    Folder("sticky/theirs", 0755, nobody_->uid);  // made first by another account
    Folder("sticky/mine/theirs", 0755, nobody_->uid);
    Folder("group-sticky", 01775, 0, nobody_->gid);
    Folder("group-sticky/theirs", 0755, nobody_->uid);
    Link(t_ + "/safe/in", "sticky/their-link", nobody_->uid);
    Link("../open/in", "safe/to-open");          // relative target
    Link(t_ + "/open/in", "safe/abs-to-open");   // absolute target
    Link(t_ + "/group/in", "safe/abs-to-group");
    Link("../theirs/in", "safe/to-theirs");
    Link(t_ + "/safe/in", "safe/abs-to-in");
    Link("loop", "safe/loop");
  }

  void Folder(const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    const std::string path = t_ + "/" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner != 0 ? nobody_->gid : group), 0) << path;
  }
  void Link(const std::string& target, const std::string& name, uid_t owner = 0) {
    const std::string path = t_ + "/" + name;
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner == 0 ? 0 : nobody_->gid), 0) << path;
  }
  std::string Theirs(const std::string& entry, const std::string& folder) const {
    return "{" + t_ + "/" + entry + "} in the shared folder {" + t_ + "/" + folder +
           "} belongs to another account (uid " + std::to_string(nobody_->uid) + ")";
  }

  const testing::Account* nobody_ = nullptr;
  testing::TempDir tmp_;
  const std::string t_ = tmp_.path();
};

TEST_F(SafePathTest, RefusesFoldersThatAnotherAccountCanRedirect) {
  const std::string open = "every account may rename entries in {" + t_ + "/open} (writable by all, no sticky bit)";
  const std::string group = "the accounts of group " + std::to_string(nobody_->gid) + " may rename entries in {" +
                            t_ + "/group} (writable by its group, no sticky bit)";
  const std::string theirs = "{" + t_ + "/theirs} belongs to another account (uid " +
                             std::to_string(nobody_->uid) + "), which may rename its entries";
  const struct {
    std::string folder;
    std::string reason;  // after "folder {<folder>} is refused: "; empty when accepted
  } cases[] = {
      {t_ + "/safe/in", ""},
      {t_ + "/safe/in/not/yet/made", ""},  // made later inside a checked folder
      {t_ + "/open", ""},                  // its own mode is not judged
      {t_ + "/theirs", ""},                // nor its owner
      {t_ + "/open/in", open},
      {t_ + "/open/not-yet", open},
      {t_ + "/safe/../open/./in", open},
      {t_ + "/group/in", group},
      {t_ + "/theirs/in", theirs},
      {t_ + "/sticky/mine", ""},
      {t_ + "/sticky/theirs", Theirs("sticky/theirs", "sticky")},
      {t_ + "/sticky/their-link/x", Theirs("sticky/their-link", "sticky")},
      {t_ + "/group-sticky/theirs", Theirs("group-sticky/theirs", "group-sticky")},
      // Owned by another account, but inside a folder only root may write.
      {t_ + "/sticky/mine/theirs", ""},
      // Through a link, its target is checked, relative or absolute.
      {t_ + "/safe/to-open", open},
      {t_ + "/safe/abs-to-open", open},
      {t_ + "/safe/abs-to-group/x", group},
      {t_ + "/safe/to-theirs", theirs},
      {t_ + "/safe/abs-to-in/x", ""},
      {t_ + "/safe/loop", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    Status s = CheckFolderNotRedirectable(c.folder);
    EXPECT_EQ(s.message(), c.reason.empty() ? "" : "folder {" + c.folder + "} is refused: " + c.reason) << c.folder;
  }

  // A relative folder is taken from the working directory.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir((t_ + "/open").c_str()), 0);
  EXPECT_EQ(CheckFolderNotRedirectable("in").message(), "folder {in} is refused: " + open);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// Nothing is made on a refused path; on an accepted one each missing folder
// is made inside the one before, through the door.
TEST_F(SafePathTest, MakesFoldersOnlyWhereTheRuleHolds) {
  const struct {
    std::string made;     // the folder to make, below t_
    std::string missing;  // what must not exist afterwards, below t_
  } refused[] = {
      {"open/new/deeper", "open/new"},
      {"group/new", "group/new"},
      {"theirs/new", "theirs/new"},
      {"sticky/their-link/new", "safe/in/new"},
      {"safe/abs-to-open/new", "open/in/new"},
  };
  for (const auto& c : refused) {
    Status s = MakeFolderNotRedirectable("X", t_ + "/" + c.made);
    EXPECT_TRUE(s.message().starts_with("folder {X} is refused: ")) << c.made << ": " << s.message();
    EXPECT_FALSE(testing::Exists(t_ + "/" + c.missing)) << c.made;
  }

  testing::RecordingFileSystem fs;
  {
    ScopedFileSystem installed(fs);
    // ".." leaves the link's target, as the kernel takes it.
    ASSERT_TRUE(MakeFolderNotRedirectable("X", t_ + "/safe/abs-to-in/../in/a/b").ok());
    // Already there: nothing more is made.
    ASSERT_TRUE(MakeFolderNotRedirectable("X", t_ + "/safe/in/a/b").ok());
  }
  EXPECT_EQ(fs.In(t_), (Steps{{"make folder", "safe/in/a"}, {"make folder", "safe/in/a/b"}}));
  struct stat st;
  ASSERT_EQ(stat((t_ + "/safe/in/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  testing::WriteFile(t_ + "/safe/file", "");
  EXPECT_EQ(MakeFolderNotRedirectable("X", t_ + "/safe/file").message(), "provided folder {X} is not a folder");
  EXPECT_EQ(MakeFolderNotRedirectable("X", t_ + "/safe/file/sub").message(),
            "unable to create folder {X}. Error: mkdir " + t_ + "/safe/file/sub: Not a directory");
}

// Another account takes the name in a shared folder between the look that
// finds it missing and the making of it: the folder found in its place is
// judged like any other, and nothing is made inside it.
TEST_F(SafePathTest, AFolderTakenFirstInASharedFolderIsRefused) {
  class Racing : public FileSystem {
   public:
    explicit Racing(std::string taken) : taken_(std::move(taken)) {}
    Status MakeFolderAt(int dir, const std::string& name, mode_t mode, std::string_view context) override {
      if (taken_.ends_with("/" + name)) {
        EXPECT_TRUE(testing::RunAsNobody([&] { return mkdir(taken_.c_str(), 0777) == 0; }));
      }
      return FileSystem::MakeFolderAt(dir, name, mode, context);
    }

   private:
    std::string taken_;
  } racing(t_ + "/sticky/late");
  ScopedFileSystem installed(racing);
  EXPECT_EQ(MakeFolderNotRedirectable("X", t_ + "/sticky/late/x").message(),
            "folder {X} is refused: " + Theirs("sticky/late", "sticky"));
  EXPECT_FALSE(testing::Exists(t_ + "/sticky/late/x"));
}

}  // namespace
}  // namespace qor
