#include "core/safe_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/account_tables.h"
#include "support/attacked_folders.h"
#include "support/recording_file_system.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::AttackedFolders;
using testing::Step;
using testing::Steps;

// A tree where another account could redirect some of the folders. Every
// entry is root's, every folder of mode 0755, unless made otherwise.
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nobody_ = testing::Nobody();
    if (nobody_ == nullptr) GTEST_SKIP() << "needs root and the account nobody";
    account_ = AttackedFolders::AccountText(nobody_->uid);
    group_ = AttackedFolders::GroupText(nobody_->gid);
    ASSERT_EQ(chmod(t_.c_str(), 0755), 0);
    Folder("safe", 0755);
    Folder("safe/in", 0755);
    Folder("open", 0777);  // an exchange folder for all, without the sticky bit
    Folder("open/in", 0755);
    Folder("open/group", 0775, 0, nobody_->gid);
    Folder("open/group/in", 0755);
    Folder("group", 0775, 0, nobody_->gid);  // its group may write
    Folder("group/in", 0755);
    Folder("private", 0775);  // root's group, which only root belongs to, may write
    Folder("private/in", 0755);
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
  void File(const std::string& name, mode_t mode, uid_t owner = 0, gid_t group = 0) {
    const std::string path = t_ + "/" + name;
    testing::WriteFile(path, "{}");
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  }
  void Link(const std::string& target, const std::string& name, uid_t owner = 0) {
    const std::string path = t_ + "/" + name;
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner == 0 ? 0 : nobody_->gid), 0) << path;
  }
  std::string Theirs(const std::string& entry, const std::string& folder) const {
    return "{" + t_ + "/" + entry + "} in the shared folder {" + t_ + "/" + folder + "} belongs to " + account_;
  }
  // The refusals of folders that others may write, before their way out.
  std::string Open(const std::string& folder) const {
    return "every account may rename entries in {" + t_ + "/" + folder + "} (writable by all, no sticky bit)";
  }
  std::string Group(const std::string& folder) const {
    return "the accounts of " + group_ + " may rename entries in {" + t_ + "/" + folder +
           "} (writable by its group, no sticky bit)";
  }

  const testing::Account* nobody_ = nullptr;
  std::string account_, group_;  // how refusals name nobody and its group
  testing::TempDir tmp_;
  const std::string t_ = tmp_.path();
};

TEST_F(SafePathTest, RefusesFoldersThatAnotherAccountCanRedirect) {
  const std::string open = Open("open") + "; to mend: chmod o-w " + t_ + "/open";
  const std::string group = Group("group") + "; to mend: chmod g-w " + t_ + "/group";
  const std::string theirs = "{" + t_ + "/theirs} belongs to " + account_ + ", which may rename its entries";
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
      {t_ + "/private/in", ""},  // a group of the owner alone is the owner
      {t_ + "/theirs/in", theirs},
      // Every folder that others may write is named at once, with the one
      // command that mends them all.
      {t_ + "/open/group/in", Open("open") + "; " + Group("open/group") + "; to mend: chmod o-w " + t_ +
                                  "/open and chmod g-w " + t_ + "/open/group"},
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

// A file system may give a new folder more than the mode asked for (one
// mounted with a folder mode of its own): the folders made lose the write
// permission of others, so the next level is made inside a folder that
// passes and none is left for others to change. Here the folders also take
// the group of a set-group-id folder that other accounts belong to.
TEST_F(SafePathTest, FoldersMadeWritableByOthersAreLeftToTheirOwner) {
  Folder("inherits", 02755, 0, nobody_->gid);
  ASSERT_EQ(chmod((t_ + "/inherits").c_str(), 02755), 0);
  class Permissive : public FileSystem {
   public:
    Status MakeFolderAt(int dir, const std::string& name, mode_t mode, std::string_view context) override {
      Status s = FileSystem::MakeFolderAt(dir, name, mode, context);
      if (s.ok()) {
        EXPECT_EQ(fchmodat(dir, name.c_str(), 02777, 0), 0);
      }
      return s;
    }
  } permissive;
  {
    ScopedFileSystem installed(permissive);
    const Status made = MakeFolderNotRedirectable("X", t_ + "/inherits/a/b");
    ASSERT_TRUE(made.ok()) << made.message();
  }
  for (const char* folder : {"inherits/a", "inherits/a/b"}) {
    struct stat st;
    ASSERT_EQ(stat((t_ + "/" + folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02755u) << folder;
    EXPECT_EQ(st.st_gid, nobody_->gid) << folder;
  }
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

// A folder swapped for another between the look that judged it and its
// opening: the walk does not go on in the folder nobody judged.
TEST_F(SafePathTest, AFolderSwappedWhileItIsCheckedIsRefused) {
  Folder("safe/swapped", 0755);
  class Swapping : public FileSystem {
   public:
    explicit Swapping(std::string folder) : folder_(std::move(folder)) {}
    Result<int> OpenAt(int dir, const std::string& name, int flags, mode_t mode, std::string_view context) override {
      if (!swapped_ && folder_.ends_with("/" + name)) {
        swapped_ = true;
        EXPECT_EQ(rename(folder_.c_str(), (folder_ + "-judged").c_str()), 0);
        EXPECT_EQ(mkdir(folder_.c_str(), 0755), 0);
      }
      return FileSystem::OpenAt(dir, name, flags, mode, context);
    }

   private:
    std::string folder_;
    bool swapped_ = false;
  } swapping(t_ + "/safe/swapped");
  ScopedFileSystem installed(swapping);
  EXPECT_EQ(CheckFolderNotRedirectable(t_ + "/safe/swapped").message(),
            "folder {" + t_ + "/safe/swapped} is refused: {" + t_ + "/safe/swapped} was replaced while it was "
            "being checked");
}

// The installation's own places: the way to each, every link on it and the
// place itself must be root's or this account's, and no other account may
// write them; one line names every fault and the way out.
TEST_F(SafePathTest, OwnPlacesBelongToThisAccount) {
  File("safe/config.json", 0600);
  File("safe/theirs.json", 0600, nobody_->uid, nobody_->gid);
  File("safe/group.json", 0660, 0, nobody_->gid);
  File("safe/all.json", 0666);
  Link(t_ + "/safe/config.json", "safe/their-link.json", nobody_->uid);
  Link(t_ + "/safe/theirs.json", "safe/link-to-theirs.json");
  const std::string as_nobody = "; run qor as " + std::string(getpwuid(nobody_->uid)->pw_name) +
                                ", or make root the owner";
  using Kind = PlaceKind;
  const struct {
    const char* what;
    std::vector<OwnPlace> places;
    std::string reason;  // after "P is refused: "; empty when accepted
  } cases[] = {
      {"this account's", {{t_ + "/safe", Kind::kFolder}, {t_ + "/safe/config.json", Kind::kFile}}, ""},
      {"missing", {{t_ + "/safe/missing.json", Kind::kFile}}, ""},
      {"a folder with the sticky bit", {{t_ + "/sticky", Kind::kFolder}}, ""},
      {"a folder of a group of root alone", {{t_ + "/private", Kind::kFolder}}, ""},
      {"another account's folder",
       {{t_ + "/theirs", Kind::kFolder}, {t_ + "/theirs/config.json", Kind::kFile}},  // named once
       "{" + t_ + "/theirs} belongs to " + account_ + as_nobody},
      {"another account's file",
       {{t_ + "/safe/theirs.json", Kind::kFile}},
       "{" + t_ + "/safe/theirs.json} belongs to " + account_ + as_nobody},
      {"another account's link",
       {{t_ + "/safe/their-link.json", Kind::kFile}},
       "{" + t_ + "/safe/their-link.json} is a link of " + account_ + as_nobody},
      {"a link to another account's file",
       {{t_ + "/safe/link-to-theirs.json", Kind::kFile}},
       "{" + t_ + "/safe/theirs.json} belongs to " + account_ + as_nobody},
      {"writable by others, all at once",
       {{t_ + "/open", Kind::kFolder}, {t_ + "/safe/group.json", Kind::kFile}, {t_ + "/safe/all.json", Kind::kFile}},
       "{" + t_ + "/open} is writable by every account; {" + t_ + "/safe/group.json} is writable by the accounts of " +
           group_ + "; {" + t_ + "/safe/all.json} is writable by every account; to mend: chmod o-w " + t_ +
           "/open " + t_ + "/safe/all.json and chmod g-w " + t_ + "/safe/group.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOwnPlaces("P", c.places).message(), c.reason.empty() ? "" : "P is refused: " + c.reason)
        << c.what;
  }
}

// One of the program's own folders is judged as the installation's places
// are, when it is made and before a new one is configured.
TEST_F(SafePathTest, OwnFoldersAreJudgedThemselves) {
  Folder("safe/group-logs", 0775, 0, nobody_->gid);
  Folder("safe/their-logs", 0755, nobody_->uid);
  testing::WriteFile(t_ + "/safe/file", "");
  const std::string group = "folder {X} is refused: {" + t_ + "/safe/group-logs} is writable by the accounts of " +
                            group_ + "; to mend: chmod g-w " + t_ + "/safe/group-logs";
  const std::string theirs = "folder {X} is refused: {" + t_ + "/safe/their-logs} belongs to " + account_;
  const struct {
    std::string folder;
    std::string error;  // of CheckOwnFolder and MakeOwnFolder alike; empty when accepted
  } cases[] = {
      {t_ + "/safe/in", ""},
      {t_ + "/safe/group-logs", group},
      {t_ + "/safe/their-logs", theirs},
      {t_ + "/group/logs", "folder {X} is refused: " + Group("group") + "; to mend: chmod g-w " + t_ + "/group"},
      {t_ + "/safe/file", "provided folder {X} is not a folder"},
      {t_ + "/safe/file/sub", "unable to create folder {X}. Error: mkdir " + t_ + "/safe/file/sub: Not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckOwnFolder("X", c.folder).message(), c.error) << c.folder;
    EXPECT_EQ(MakeOwnFolder("X", c.folder).message(), c.error) << c.folder;
  }
  EXPECT_TRUE(CheckOwnFolder("X", t_ + "/safe/new").ok());
  EXPECT_FALSE(testing::Exists(t_ + "/safe/new"));
  EXPECT_TRUE(MakeOwnFolder("X", t_ + "/safe/new").ok());
  EXPECT_TRUE(testing::Exists(t_ + "/safe/new"));
}

// Key files are never read through a link of another account, wherever on
// the way it is; the folders on the way are not judged.
TEST_F(SafePathTest, KeyFilesAreNotReadThroughAnotherAccountsLink) {
  File("safe/key.pem", 0600);
  File("open/key.pem", 0600);
  Link(t_ + "/safe/key.pem", "safe/their-key.pem", nobody_->uid);
  EXPECT_TRUE(CheckLinksOwned(t_ + "/safe/key.pem").ok());
  EXPECT_TRUE(CheckLinksOwned(t_ + "/open/key.pem").ok());
  EXPECT_TRUE(CheckLinksOwned(t_ + "/safe/abs-to-in/missing.pem").ok());
  EXPECT_EQ(CheckLinksOwned(t_ + "/safe/their-key.pem").message(),
            "{" + t_ + "/safe/their-key.pem} is a link of " + account_);
  EXPECT_EQ(CheckLinksOwned(t_ + "/sticky/their-link/key.pem").message(),
            "{" + t_ + "/sticky/their-link} is a link of " + account_);
}

// Group write counts as the owner's only where the group is the owner's
// alone: listed as its only member or its primary group, with no other
// account having it as primary group. Judged as alice, whose accounts and
// groups only this test's child sees.
TEST_F(SafePathTest, GroupWriteOfAGroupOfTheOwnerAloneIsTheOwners) {
  const testing::AddedAccounts added{
      "alice:x:2901:2901::/nonexistent:/bin/sh\n"
      "bob:x:2902:2902::/nonexistent:/bin/sh\n"
      "carol:x:2903:2910::/nonexistent:/bin/sh\n",
      "alice:x:2901:\n"          // alice's private group: nobody else belongs to it
      "bob:x:2902:\n"
      "solo:x:2904:alice\n"      // a group that lists alice alone
      "team:x:2905:alice,bob\n"  // a team of two
      "empty:x:2906:\n"          // no account belongs to it
      "shared:x:2910:alice\n"};  // carol's primary group, that lists alice too
  const struct {
    const char* group;
    gid_t gid;
    bool accepted;
  } cases[] = {
      {"alice", 2901, true}, {"solo", 2904, true},  {"team", 2905, false},
      {"empty", 2906, false}, {"shared", 2910, false}, {"nogroup", nobody_->gid, false},
  };
  for (const auto& c : cases) {
    Folder(std::string("alice-") + c.group, 0755);
    const std::string folder = t_ + "/alice-" + c.group;
    ASSERT_EQ(chown(folder.c_str(), 2901, c.gid), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
  }
  Folder("root-alice", 0775, 0, 2901);  // alice's group, but root's folder
  std::optional<std::string> judged = testing::OutputWithAccounts(added, 2901, 2901, 002, [&] {
    std::string out;
    for (const auto& c : cases) out += CheckFolderNotRedirectable(t_ + "/alice-" + c.group + "/in").message() + "\n";
    out += CheckFolderNotRedirectable(t_ + "/root-alice/in").message() + "\n";
    return out;
  });
  if (!judged) GTEST_SKIP() << "needs root and mount namespaces";
  std::string expected;
  for (const auto& c : cases) {
    if (c.accepted) {
      expected += "\n";
      continue;
    }
    const std::string folder = t_ + "/alice-" + c.group;
    expected += "folder {" + folder + "/in} is refused: the accounts of group " + c.group + " (gid " +
                std::to_string(c.gid) + ") may rename entries in {" + folder +
                "} (writable by its group, no sticky bit); to mend: chmod g-w " + folder + "\n";
  }
  expected += "folder {" + t_ + "/root-alice/in} is refused: the accounts of group alice (gid 2901) may rename "
              "entries in {" + t_ + "/root-alice} (writable by its group, no sticky bit); to mend: chmod g-w " +
              t_ + "/root-alice\n";
  EXPECT_EQ(*judged, expected);
}

}  // namespace
}  // namespace qor
