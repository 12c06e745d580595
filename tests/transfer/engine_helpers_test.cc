// The engine's small pieces that need no server: the name filter, the
// remote-name check, the file mover, the folder check and backup pruning.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/config.h"
#include "core/timeutil.h"
#include "support/application.h"
#include "support/attacked_folders.h"
#include "support/folders.h"
#include "support/recording_file_system.h"
#include "support/test_support.h"
#include "transfer/listing.h"
#include "transfer/move_file.h"
#include "transfer/preparation.h"
#include "transfer/transfer_queue.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(MatchRegexListTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    bool matched;
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {"in_a.csv", {"^in_", "\\.txt$"}, true, ""},
      {"b.txt", {"^in_", "\\.txt$"}, true, ""},
      {"c.doc", {"^in_", "\\.txt$"}, false, ""},
      // Unanchored: a match anywhere in the name counts.
      {"xin_y", {"in_"}, true, ""},
      {"abc", {}, false, ""},
      // The invalid pattern is reached only when nothing matched before it.
      {"abc", {"^x", "["}, false, "regex pattern: [ is invalid. Error: missing ]: ["},
      {"xyz", {"^x", "["}, true, ""},
  };
  for (const Case& c : cases) {
    auto r = MatchRegexList(c.name, c.patterns);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(*r, c.matched) << c.name;
  }
}

TEST(ExtractRootDriverTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"C:\\data\\f.txt", "C:"},
      {"c:", "c:"},
      {"\\\\server\\share\\f", "\\\\server"},
      {"\\\\server", "\\\\server"},
      {"/Volumes/a/b", "/Volumes"},
      {"/file", "/file"},
      {"a/b", "a"},
      {"a", "a"},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(ExtractRootDriver(path), root) << path;
}

class MoveFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(MoveFileTest, RenameReplacesTarget) {
  WriteFile(dir_.Join("src"), "new");
  WriteFile(dir_.Join("dst"), "old");
  ASSERT_TRUE(MoveFile(dir_.Join("src"), dir_.Join("dst")).ok());
  EXPECT_FALSE(Exists(dir_.Join("src")));
  EXPECT_EQ(ReadFile(dir_.Join("dst")), "new");
}

TEST_F(MoveFileTest, MissingTargetFolderKeepsSource) {
  WriteFile(dir_.Join("src"), "x");
  Status s = MoveFile(dir_.Join("src"), dir_.Join("none/dst"));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "No such file or directory");
  EXPECT_EQ(ReadFile(dir_.Join("src")), "x");
}

// A relative source on another root than the target is copied: the copy is
// complete, the source gone.
TEST_F(MoveFileTest, RelativeSourceOnOtherRootIsCopied) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  ASSERT_EQ(mkdir("Temp", 0755), 0);
  std::string big(3 * 1048576 + 17, 'z');  // more than one copy buffer
  WriteFile("Temp/f", big);
  Status s = MoveFile("Temp/f", dir_.Join("out"));
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ReadFile(dir_.Join("out")), big);
  EXPECT_FALSE(Exists(dir_.Join("Temp/f")));
}

// A copy that cannot be written completely keeps the source and the old
// target, and leaves no partial copy.
TEST_F(MoveFileTest, FailedCopyKeepsSource) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::string data(2 * 1048576, 'd');
  WriteFile("f", data);
  WriteFile(dir_.Join("out"), "old");
  // Writes beyond 1 MiB fail with EFBIG instead of raising SIGXFSZ.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1048576;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = MoveFile("f", dir_.Join("out"));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  std::string kept = ReadFile("f");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(s.message(), "File too large");
  EXPECT_EQ(kept, data);
  EXPECT_EQ(ReadFile(dir_.Join("out")), "old");
  EXPECT_EQ(testing::NamesIn(dir_.path()), (std::vector<std::string>{"f", "out"}));
}

// Two folders on different file systems: rename fails with a cross-device
// error and the file is copied instead.
TEST_F(MoveFileTest, CrossDeviceRenameCopies) {
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  const std::string dst = "/dev/shm/qor-move-" + std::to_string(getpid());
  WriteFile(dir_.Join("src"), "payload");
  Status s = MoveFile(dir_.Join("src"), dst);
  std::string copied = ReadFile(dst);
  unlink(dst.c_str());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(copied, "payload");
  EXPECT_FALSE(Exists(dir_.Join("src")));
}

// The sweep of unfinished copies opens, locks and removes each entry
// relative to the folder it listed, through the file-system door: the
// unheld copy goes, the held one and a file of another name stay.
TEST_F(MoveFileTest, SweepRemovesUnheldCopiesThroughTheDoor) {
  const std::string unheld = ".a.txt.Ab12Cd34.qor-part", held = ".b.txt.Ab12Cd34.qor-part";
  WriteFile(dir_.Join(unheld), "part");
  WriteFile(dir_.Join("c.txt"), "whole");
  FileHold hold;
  const int fd = CreateHeldFile(dir_.Join(held), 0600, &hold);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);  // the hold keeps the lock
  testing::RecordingFileSystem fs;
  {
    ScopedFileSystem installed(fs);
    RemoveUnheldFiles(dir_.path(), IsPartialCopyName, "unfinished copies");
  }
  EXPECT_EQ(fs.In(dir_.path()), (testing::Steps{{"remove", unheld}}));
  EXPECT_EQ(testing::NamesIn(dir_.path()), (std::vector<std::string>{held, "c.txt"}));
}

class PreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetClock(&clock_);
    // The program's own default, in the test's folder: left empty, the
    // working directory would be checked as the temporary folder.
    saved_temporary_ = appConfig.TemporaryFolder;
    appConfig.TemporaryFolder = kDefaultTemporaryFolder;
  }
  void TearDown() override {
    appConfig.TemporaryFolder = saved_temporary_;
    SetClock(previous_);
  }

  // Gives path the modification time clock - age.
  void Age(const std::string& path, Duration age) {
    const Time t = clock_.Now().Add(-age);
    struct timespec times[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  FakeClock clock_{Time::Date(2024, 3, 10, 12, 0, 0, 500, Zone::Local())};
  Clock* previous_ = nullptr;
  std::string saved_temporary_;
  TempDir dir_;
  testing::ScopedAppPath app_path_{dir_.path()};
};

TEST_F(PreparationTest, FolderCheck) {
  struct Case {
    const char* name;
    std::string receive_local, receive_remote, send_local, send_remote;
    std::string error;
  };
  const Case cases[] = {
      {"complete", "$Path/r", "/in", "$Path/s", "/out", ""},
      {"receive without local", "", "/in", "$Path/s", "/out", "reception folder not provided"},
      {"receive without remote", "$Path/r", "", "$Path/s", "/out", "server send folder not provided"},
      {"send without local", "$Path/r", "/in", "", "/out", "send folder not provided"},
      {"send without remote", "$Path/r", "/in", "$Path/s", "", "server reception folder not provided"},
  };
  for (const Case& c : cases) {
    Mailbox mb;
    auto rf = std::make_shared<ReceiveFolder>();
    rf->Local = c.receive_local;
    rf->Remote = c.receive_remote;
    auto sf = std::make_shared<SenderFolder>();
    sf->Local = c.send_local;
    sf->Remote = c.send_remote;
    sf->Backup = "$Path/bk";
    mb.ReceiveFolders.push_back(rf);
    mb.SendFolders.push_back(sf);
    RefusedFolders refused;
    Status s = processMailboxConfiguration(mb, refused);
    EXPECT_EQ(s.message(), c.error) << c.name;
    EXPECT_TRUE(refused.empty()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(Exists(dir_.Join("r")) && Exists(dir_.Join("s")) && Exists(dir_.Join("bk")));
    }
  }
  // The receive folder's local folder is created before its missing remote
  // folder is reported.
  EXPECT_TRUE(Exists(dir_.Join("r")));
}

// Another account swaps a folder for a link to a folder of root's: inside a
// shared exchange folder (all may write, no sticky bit), inside a folder
// its group may write (the account is a member), inside a folder of its
// own. Whichever role the folder has, the job refuses that folder alone,
// makes nothing on a refused path and leaves root's folder as it was; the
// other folders are made ready. Inside a sticky shared folder, only folders
// of that other account are refused.
TEST_F(PreparationTest, FoldersAnotherAccountCouldRedirect) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string exchange = dir_.Join("exchange"), group = dir_.Join("group"), theirs = dir_.Join("theirs"),
                    shared = dir_.Join("shared"), secret = dir_.Join("secret");
  const struct {
    std::string folder;
    mode_t mode;
    uid_t owner;
    gid_t group;
  } folders[] = {
      {exchange, 0777, 0, 0},
      {group, 0775, 0, nobody->gid},
      {theirs, 0755, nobody->uid, nobody->gid},
      {shared, 01777, 0, 0},
      {secret, 0700, 0, 0},
  };
  for (const auto& f : folders) {
    ASSERT_EQ(mkdir(f.folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(f.folder.c_str(), f.mode), 0);
    ASSERT_EQ(chown(f.folder.c_str(), f.owner, f.group), 0);
  }
  for (const std::string& out : {exchange + "/out", group + "/out", theirs + "/out"}) {
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  }
  ASSERT_EQ(mkdir((shared + "/mine").c_str(), 0755), 0);
  WriteFile(secret + "/secret.txt", "root only\n");
  ASSERT_TRUE(testing::RunAsNobody([&] {
    for (const std::string& folder : {exchange, group, theirs}) {
      if (rename((folder + "/out").c_str(), (folder + "/was-out").c_str()) != 0 ||
          symlink(secret.c_str(), (folder + "/out").c_str()) != 0) {
        return false;
      }
    }
    return mkdir((shared + "/theirs").c_str(), 0777) == 0 &&
           // The sticky bit keeps root's folder where it is.
           rename((shared + "/mine").c_str(), (shared + "/gone").c_str()) != 0;
  }));

  const std::string account = testing::AttackedFolders::AccountText(nobody->uid);
  const std::string open = "every account may rename entries in {" + exchange +
                           "} (writable by all, no sticky bit); to mend: chmod o-w " + exchange;
  const std::string writable = "the accounts of " + testing::AttackedFolders::GroupText(nobody->gid) +
                               " may rename entries in {" + group +
                               "} (writable by its group, no sticky bit); to mend: chmod g-w " + group;
  const std::string owned = "{" + theirs + "} belongs to " + account + ", which may rename its entries";
  const std::string taken = "{" + shared + "/theirs} in the shared folder {" + shared + "} belongs to " + account;
  auto refusal = [](const std::string& folder, const std::string& reason) {
    return "folder {" + folder + "} is refused: " + reason;
  };
  std::string saved_temporary;
  {
    auto records = ReadRecords();
    saved_temporary = appConfig.TemporaryFolder;
  }
  const struct {
    const char* role;
    std::string receive, send, backup, temporary;
    std::vector<std::string> refused;
  } cases[] = {
      {"receive", "$Path/exchange/out", "$Path/s", "$Path/bk", "$Path/tmp", {refusal("$Path/exchange/out", open)}},
      {"send", "$Path/r", "$Path/exchange/out", "$Path/bk", "$Path/tmp", {refusal("$Path/exchange/out", open)}},
      {"backup", "$Path/r", "$Path/s", "$Path/exchange/out", "$Path/tmp", {refusal("$Path/exchange/out", open)}},
      {"temporary", "$Path/r", "$Path/s", "$Path/bk", "$Path/exchange/out", {refusal(exchange + "/out", open)}},
      {"group's", "$Path/r", "$Path/group/out", "$Path/bk", "$Path/tmp", {refusal("$Path/group/out", writable)}},
      {"theirs", "$Path/theirs/out", "$Path/s", "$Path/bk", "$Path/tmp", {refusal("$Path/theirs/out", owned)}},
      {"not made yet", "$Path/r", "$Path/s", "$Path/group/new/deeper", "$Path/tmp",
       {refusal("$Path/group/new/deeper", writable)}},
      {"sticky, theirs", "$Path/r", "$Path/shared/theirs", "$Path/bk", "$Path/tmp",
       {refusal("$Path/shared/theirs", taken)}},
      {"sticky, root's", "$Path/shared/mine", "$Path/s", "$Path/shared/new", "$Path/shared", {}},
  };
  for (const auto& c : cases) {
    {
      auto records = WriteRecords();
      appConfig.TemporaryFolder = c.temporary;
    }
    Mailbox mb;
    auto rf = std::make_shared<ReceiveFolder>();
    rf->Local = c.receive;
    rf->Remote = "/in";
    auto sf = std::make_shared<SenderFolder>();
    sf->Local = c.send;
    sf->Remote = "/out";
    sf->Backup = c.backup;
    mb.ReceiveFolders.push_back(rf);
    mb.SendFolders.push_back(sf);
    RefusedFolders refused;
    EXPECT_TRUE(processMailboxConfiguration(mb, refused).ok()) << c.role;
    EXPECT_EQ(refused.Reasons(), c.refused) << c.role;
    // Only the refused folder is passed by.
    const bool receive_refused = c.role == std::string("receive") || c.role == std::string("temporary") ||
                                 c.role == std::string("theirs");
    EXPECT_EQ(refused.Has(rf.get()), receive_refused) << c.role;
    EXPECT_EQ(refused.Has(sf.get()), !c.refused.empty() && !receive_refused) << c.role;
  }
  {
    auto records = WriteRecords();
    appConfig.TemporaryFolder = saved_temporary;
  }
  EXPECT_EQ(testing::NamesIn(secret), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(ReadFile(secret + "/secret.txt"), "root only\n");
  EXPECT_FALSE(Exists(group + "/new"));
  EXPECT_TRUE(Exists(shared + "/new"));
  EXPECT_TRUE(Exists(dir_.Join("r")) && Exists(dir_.Join("s")) && Exists(dir_.Join("bk")));
}

// Each way another account can control a path: the receive, send or backup
// folder on it is refused before anything is made there.
TEST_F(PreparationTest, NothingIsMadeOnAPathAnotherAccountControls) {
  testing::AttackedFolders attacked;
  if (!attacked.ok()) GTEST_SKIP() << "needs root and the account nobody";
  for (const testing::AttackedFolder& c : attacked.cases()) {
    for (int role = 0; role < 3; ++role) {
      Mailbox mb;
      auto rf = testing::AddReceiveFolder(mb, role == 0 ? c.path : "$Path/r", "/in");
      auto sf = testing::AddSendFolder(mb, role == 1 ? c.path : "$Path/s", "/out", role == 2 ? c.path : "$Path/bk");
      RefusedFolders refused;
      EXPECT_TRUE(processMailboxConfiguration(mb, refused).ok());
      EXPECT_EQ(refused.Reasons(), std::vector<std::string>{"folder {" + c.path + "} is refused: " + c.reason})
          << c.what << ", role " << role;
      EXPECT_EQ(refused.Has(rf.get()), role == 0) << c.what;
      EXPECT_FALSE(Exists(c.landed)) << c.what << ", role " << role;
    }
  }
}

// The age of a backup counts from when it entered the folder (its
// status-change time), not from its modification time; sub-folders stay,
// without an error.
TEST_F(PreparationTest, BackupPruning) {
  const std::string bk = dir_.Join("bk");
  ASSERT_EQ(mkdir(bk.c_str(), 0755), 0);
  WriteFile(bk + "/sent", "");
  ASSERT_EQ(mkdir((bk + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((bk + "/full").c_str(), 0755), 0);
  WriteFile(bk + "/full/inner", "");
  // Written 40 days ago; the old times also change the status-change time,
  // which is read after them.
  for (const char* name : {"/sent", "/empty", "/full", "/full/inner"}) Age(bk + name, Days(40));
  struct stat st;
  ASSERT_EQ(lstat((bk + "/sent").c_str(), &st), 0);
  const Time entered = Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);

  Mailbox mb;
  mb.Name = "MB";
  auto sf = std::make_shared<SenderFolder>();
  sf->Backup = "$Path/bk";
  sf->RemoveBackupAfter = 2;
  auto keep_all = std::make_shared<SenderFolder>(*sf);
  keep_all->RemoveBackupAfter = 0;
  auto missing = std::make_shared<SenderFolder>(*sf);
  missing->Backup = "$Path/none";
  mb.SendFolders = {keep_all, sf, missing};

  const struct {
    const char* what;
    Duration since_entered;
    bool removed;
  } cases[] = {
      {"exactly 2 days in the folder", Days(2), false},
      {"2 days and 1 ns", Days(2) + Duration(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.Set(entered.Add(c.since_entered));
    ::testing::internal::CaptureStdout();
    DeleteOldBackupFiles(7, mb);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(Exists(bk + "/sent"), !c.removed);
    EXPECT_TRUE(Exists(bk + "/empty"));
    EXPECT_TRUE(Exists(bk + "/full/inner"));
    EXPECT_EQ(out.find("[7] [MB] Backup file {" + bk + "/sent} removed successfully") != std::string::npos,
              c.removed)
        << out;
    EXPECT_EQ(out.find("Unable to delete"), std::string::npos) << out;
    EXPECT_NE(out.find("[7] [MB] Unable to list backup files in {" + dir_.Join("none") + "}. Error: "),
              std::string::npos);
  }
}

// A job that carries its own transfers has not checked its mailbox's
// folders: pruning passes by a backup folder that the rule refuses, with a
// warning, and removes nothing there.
TEST_F(PreparationTest, BackupPruningPassesByARefusedFolder) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const std::string group = dir_.Join("group");
  ASSERT_EQ(mkdir(group.c_str(), 0775), 0);
  ASSERT_EQ(chown(group.c_str(), 0, nobody->gid), 0);
  ASSERT_EQ(chmod(group.c_str(), 0775), 0);
  ASSERT_EQ(mkdir((group + "/bk").c_str(), 0755), 0);
  WriteFile(group + "/bk/sent", "");
  Age(group + "/bk/sent", Days(40));
  Mailbox mb;
  mb.Name = "MB";
  auto sf = std::make_shared<SenderFolder>();
  sf->Backup = "$Path/group/bk";
  sf->RemoveBackupAfter = 2;
  mb.SendFolders = {sf};

  ::testing::internal::CaptureStdout();
  DeleteOldBackupFiles(7, mb);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Exists(group + "/bk/sent"));
  EXPECT_NE(out.find("\tWarning\t[7] [MB] Old backup files not removed: folder {" + group + "/bk} is refused: the "
                     "accounts of " + testing::AttackedFolders::GroupText(nobody->gid)),
            std::string::npos)
      << out;
}

// Without a consumer the queue takes items beyond its capacity (a lister
// must not wait for an agent that cannot come); with one it holds pushes
// back until there is room. Either way items leave in order.
TEST(TransferQueueTest, BoundedOnlyWithConsumer) {
  TransferQueue<int> q(2);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Push(i));
  EXPECT_EQ(q.size(), 3u);
  q.AddConsumer();
  std::thread producer([&] {
    for (int i = 4; i <= 10; ++i) q.Push(i);
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Pop()) got.push_back(*v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(q.Push(11));
  EXPECT_TRUE(q.WaitClosedAndEmpty(std::chrono::milliseconds(0)));
}

// A full queue's Push looks at the inner queue and then waits; a Pop makes
// room in between. The wake-up of that Pop must not fall into the gap, or
// the lister waits for room that is already there while the agent waits
// for an item that never comes. Many hand-overs through a queue of one
// place, each a chance for the gap: they all arrive. A stall is seen as no
// item taken for a long while (far longer than any hand-over takes); the
// queue is then closed so that both threads end.
TEST(TransferQueueTest, NoWakeUpIsLost) {
  constexpr int kItems = 200000;
  TransferQueue<int> q(1);
  q.AddConsumer();
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    while (q.Pop()) ++taken;
  });
  std::thread producer([&] {
    for (int i = 0; i < kItems && q.Push(i); ++i) {
    }
  });
  int seen = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (taken < kItems && std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (taken != seen) {
      seen = taken;
      last_progress = std::chrono::steady_clock::now();
    }
  }
  const int arrived = taken;
  q.Close();
  producer.join();
  consumer.join();
  EXPECT_EQ(arrived, kItems) << "stalled after " << arrived << " items";
}

}  // namespace
}  // namespace qor
