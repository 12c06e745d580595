// Files that land on another volume than the one they come from: the
// receive folder or the backup folder on a small tmpfs of their own, with a
// real sshd. The final name shows either the old file or the whole new one,
// a remote file goes only after the local one is in place, and nothing is
// left behind when the volume is too small. Failed downloads leave nothing
// in the temporary folder.
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine_fixture.h"
#include "core/file_system.h"
#include "core/paths.h"
#include "support/recording_file_system.h"
#include "transfer/move_file.h"

namespace qor {
namespace {

using testing::Exists;
using testing::NamesIn;
using testing::ScopedVolume;
using testing::ReadFile;
using testing::ScopedVolume;
using testing::SshdPeer;
using testing::TempDir;
using testing::WriteFile;

// Records what happens to the entries of some folders, in the order it
// happens, through one inotify instance.
class FolderWatch {
 public:
  struct Event {
    std::string folder;
    uint32_t mask;
    std::string name;
  };

  FolderWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool Add(const std::string& folder) {
    int wd = inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE);
    if (wd < 0) return false;
    folders_.emplace_back(wd, folder);
    return true;
  }

  // Every event since the watch began (the kernel keeps them queued).
  std::vector<Event> Events() {
    alignas(inotify_event) char buffer[64 << 10];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* at = buffer; at < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        std::string folder;
        for (const auto& [wd, path] : folders_) {
          if (wd == e->wd) folder = path;
        }
        events_.push_back({folder, e->mask, e->len ? std::string(e->name) : std::string()});
        at += sizeof(inotify_event) + e->len;
      }
    }
    return events_;
  }

 private:
  int fd_;
  std::vector<std::pair<int, std::string>> folders_;
  std::vector<Event> events_;
};

// What the watch saw of name in folder, in order.
std::vector<uint32_t> MasksOf(const std::vector<FolderWatch::Event>& events, const std::string& folder,
                              const std::string& name) {
  std::vector<uint32_t> masks;
  for (const auto& e : events) {
    if (e.folder == folder && e.name == name) masks.push_back(e.mask & ~IN_ISDIR);
  }
  return masks;
}

// The position of the first event of name in folder with mask, or -1.
int64_t IndexOf(const std::vector<FolderWatch::Event>& events, const std::string& folder, const std::string& name,
                uint32_t mask) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].folder == folder && events[i].name == name && (events[i].mask & mask)) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

bool SawPartialCopy(const std::vector<FolderWatch::Event>& events, const std::string& folder) {
  for (const auto& e : events) {
    if (e.folder == folder && (e.mask & IN_CREATE) && IsPartialCopyName(e.name)) return true;
  }
  return false;
}

std::string Messages(Transfer& t) {
  std::string all;
  for (const auto& m : t.Snapshot().Messages) all += m.Message + "\n";
  return all;
}

// More than one piece of the copy, so that a partial file would show.
const std::string kNewContent = std::string(3 << 20, 'n') + "end";
const std::string kOldContent(64 << 10, 'o');

class EngineVolumesTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartSshd());
    remote_ = sshd_->root();
    StartEngine(1);
  }

  std::shared_ptr<qor::Mailbox> NewMailbox() { return KeyMailbox("MB", sshd_->port(), sshd_->user(), 1); }

  // A receive folder local <- remote_/out holding big.bin, removed after
  // the copy.
  std::shared_ptr<qor::Mailbox> DownloadAndDelete(const std::string& local) {
    auto mb = NewMailbox();
    std::filesystem::create_directories(remote_ + "/out");
    WriteFile(remote_ + "/out/big.bin", kNewContent);
    auto f = AddReceive(*mb, local, remote_ + "/out");
    auto records = WriteRecords();
    f->RemoveAfterCopy = true;
    return mb;
  }

  std::string remote_;
};

// The engine with four agents, for uploads that run at the same time.
class EngineTest4 : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine(4);
  }
};

// A receive folder on another volume than the temporary folder: the old
// file is replaced by the whole new one in one step, and only then is the
// server's copy removed.
TEST_F(EngineVolumesTest, DownloadIntoAnotherVolume) {
  ScopedVolume volume(8 << 20);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  const std::string recv = volume.Join("recv");
  std::filesystem::create_directories(recv);
  WriteFile(recv + "/big.bin", kOldContent);
  auto mb = DownloadAndDelete(recv);
  FolderWatch watch;
  ASSERT_TRUE(watch.Add(recv));
  ASSERT_TRUE(watch.Add(remote_ + "/out"));

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(ReadFile(recv + "/big.bin"), kNewContent);
  EXPECT_FALSE(Exists(remote_ + "/out/big.bin"));
  EXPECT_EQ(NamesIn(recv), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(std::filesystem::is_empty(app_.Join("Temp")));
  const auto events = watch.Events();
  EXPECT_TRUE(SawPartialCopy(events, recv)) << "the file was not copied across volumes";
  // The name was never opened for writing: it changed once, to the whole
  // file.
  EXPECT_EQ(MasksOf(events, recv, "big.bin"), std::vector<uint32_t>{IN_MOVED_TO});
  const int64_t placed = IndexOf(events, recv, "big.bin", IN_MOVED_TO);
  const int64_t removed = IndexOf(events, remote_ + "/out", "big.bin", IN_DELETE);
  ASSERT_GE(placed, 0);
  ASSERT_GE(removed, 0);
  EXPECT_LT(placed, removed) << "the server's file went before the local one was in place";
}

// A download whose server copy is removed, on one volume: the file is
// written and synced under its temporary name, renamed into the receive
// folder and that folder synced, all while the server's copy is still
// there.
TEST_F(EngineVolumesTest, DownloadAndDeleteSyncsBeforeTheRemoteRemove) {
  const std::string recv = app_.Join("recv");
  std::filesystem::create_directories(recv);
  auto mb = DownloadAndDelete(recv);
  testing::RecordingFileSystem fs;
  const std::string remote = remote_ + "/out/big.bin";
  std::vector<std::string> remote_gone_at;
  fs.OnStep([&](const testing::Step& step) {
    const bool download = step.path.starts_with(app_.Join("Temp/")) || step.path.starts_with(recv);
    if (download && !Exists(remote)) remote_gone_at.push_back(step.what + " " + step.path);
  });
  ScopedFileSystem installed(fs);

  auto job = RunMailbox(mb);
  StopEngine();  // no thread of the engine may use fs once it goes

  ASSERT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_FALSE(Exists(remote));
  testing::Steps steps = fs.In(app_.path());
  std::erase_if(steps, [](const testing::Step& s) {
    return !s.path.starts_with("Temp/") && !s.path.starts_with("recv");  // the log and the configuration
  });
  ASSERT_FALSE(steps.empty());
  const std::string temp = steps[0].path;
  EXPECT_EQ(steps, (testing::Steps{{"write", temp}, {"sync", temp}, {"rename", temp + " -> recv/big.bin"},
                                   {"sync folder", "recv"}}));
  EXPECT_TRUE(remote_gone_at.empty()) << "the server's file went before: " << remote_gone_at.front();
}

// A receive folder too small for the new file: the transfer fails, the old
// file, the server's file and nothing else remain.
TEST_F(EngineVolumesTest, DownloadTooLargeForItsVolume) {
  ScopedVolume volume(1 << 20);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  const std::string recv = volume.Join("recv");
  std::filesystem::create_directories(recv);
  WriteFile(recv + "/big.bin", kOldContent);
  auto mb = DownloadAndDelete(recv);

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 1);
  auto transfers = job->Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  const std::string messages = Messages(*transfers[0]);
  EXPECT_EQ(messages.rfind("Unable to move temporary file {" + app_.Join("Temp") + "/", 0), 0u) << messages;
  EXPECT_NE(messages.find("} to {" + recv + "/big.bin}. Error: " + std::strerror(ENOSPC) + "\n"),
            std::string::npos)
      << messages;
  EXPECT_EQ(ReadFile(recv + "/big.bin"), kOldContent);
  EXPECT_EQ(ReadFile(remote_ + "/out/big.bin"), kNewContent);
  EXPECT_EQ(NamesIn(recv), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(std::filesystem::is_empty(app_.Join("Temp")));
}

// A backup folder on another volume: with room, the backup name changes
// once, to the whole file, and the sent file leaves the send folder; too
// small a volume keeps the sent file and the old backup, and leaves nothing
// else.
TEST_F(EngineVolumesTest, BackupOnAnotherVolume) {
  const struct {
    const char* what;
    size_t volume;
    bool fits;
  } cases[] = {
      {"room", 8 << 20, true},
      {"too small", 1 << 20, false},
  };
  auto mb = NewMailbox();
  std::filesystem::create_directories(remote_ + "/in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedVolume volume(c.volume);
    if (!volume.ok()) GTEST_SKIP() << volume.reason();
    const std::string send = app_.Join(std::string("send-") + (c.fits ? "a" : "b"));
    const std::string backup = volume.Join("bk");
    std::filesystem::create_directories(send);
    std::filesystem::create_directories(backup);
    WriteFile(send + "/a.bin", kNewContent);
    WriteFile(backup + "/a.bin", kOldContent);
    {
      auto records = WriteRecords();
      mb->SendFolders.clear();
    }
    AddSend(*mb, send, remote_ + "/in", backup);
    FolderWatch watch;
    ASSERT_TRUE(watch.Add(backup));

    std::filesystem::remove(remote_ + "/in/a.bin");

    auto job = RunMailbox(mb);

    auto transfers = job->Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(NamesIn(backup), std::vector<std::string>{"a.bin"});
    const auto events = watch.Events();
    if (c.fits) {
      EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
      EXPECT_EQ(ReadFile(remote_ + "/in/a.bin"), kNewContent);
      EXPECT_TRUE(SawPartialCopy(events, backup)) << "the file was not copied across volumes";
      EXPECT_EQ(ReadFile(backup + "/a.bin"), kNewContent);
      EXPECT_FALSE(Exists(send + "/a.bin"));
      EXPECT_EQ(MasksOf(events, backup, "a.bin"), std::vector<uint32_t>{IN_MOVED_TO});
    } else {
      // The file would stay in the send folder and go out again with every
      // run: it is not sent at all.
      EXPECT_EQ(job->Result(), 1);
      const std::string messages = Messages(*transfers[0]);
      EXPECT_EQ(messages.rfind("File {" + send + "/a.bin} not sent: it cannot be moved to backup folder {" +
                                   backup + "/a.bin}. Error: " + backup + ": " + std::strerror(ENOSPC) + " (",
                               0),
                0u)
          << messages;
      EXPECT_FALSE(Exists(remote_ + "/in/a.bin"));
      EXPECT_EQ(ReadFile(send + "/a.bin"), kNewContent);
      EXPECT_EQ(ReadFile(backup + "/a.bin"), kOldContent);
      EXPECT_TRUE(events.empty());
    }
  }
}

// Four uploads at once, each bound for one small backup volume that takes
// two of them: only the two that fit are sent, and once the volume has room
// again the next run sends the other two. Over three runs each file is sent
// once. (The slow server keeps every upload in flight until all four were
// checked.)
TEST_F(EngineTest4, UploadsRacingForASmallBackupVolumeAreEachSentOnce) {
  ScopedVolume volume(1 << 20);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  testing::AsyncsshPeer slow(peer_dir_.Join("slow"), testing::AsyncsshMode::kSlowWrites, "bob", "s3cret");
  ASSERT_TRUE(slow.ok()) << slow.error();
  std::filesystem::create_directories(slow.root() + "/in");
  auto mb = PasswordMailbox("RACE", slow.port(), "bob", "s3cret", 4);
  const std::string send = app_.Join("out"), backup = volume.Join("bk");
  std::filesystem::create_directories(send);
  AddSend(*mb, send, "/in", backup);
  const std::vector<std::string> names = {"a.bin", "b.bin", "c.bin", "d.bin"};
  for (const std::string& name : names) WriteFile(send + "/" + name, std::string(400 << 10, name[0]));

  RunMailbox(mb);
  EXPECT_EQ(NamesIn(backup).size(), 2u);
  EXPECT_EQ(NamesIn(slow.root() + "/in").size(), 2u) << "a file that found no room was sent";
  EXPECT_EQ(NamesIn(send).size(), 2u);
  // Room comes back (the old backups went elsewhere).
  for (const std::string& name : NamesIn(backup)) std::filesystem::remove(backup + "/" + name);
  RunMailbox(mb);
  RunMailbox(mb);

  EXPECT_TRUE(NamesIn(send).empty());
  const std::string log = Log();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(slow.root() + "/in/" + name), std::string(400 << 10, name[0]));
    EXPECT_EQ(Count(log, "Starting sending of {" + send + "/" + name + "}"), 1) << log;
  }
  EXPECT_EQ(Count(log, "} not sent: it cannot be moved to backup folder {"), 2) << log;
}

// A file system that refuses to rename anything into one folder while
// refusing is set.
class RefusingRenames : public FileSystem {
 public:
  explicit RefusingRenames(std::string folder) : folder_(std::move(folder)) {}
  Status Rename(const std::string& from, const std::string& to, std::string_view context) override {
    if (refusing && to.starts_with(folder_ + "/")) return PosixError(std::string(context), EACCES);
    return FileSystem::Rename(from, to, context);
  }
  std::atomic<bool> refusing{true};

 private:
  std::string folder_;
};

// A file that was sent and could not be moved to the backup folder is not
// sent again by the next run while it is the same file: that run only
// moves it (and says that a backup of the same name went). A file changed
// meanwhile is sent again.
TEST_F(EngineVolumesTest, SentButNotMovedIsOnlyMovedNext) {
  auto mb = NewMailbox();
  const std::string send = app_.Join("out"), backup = app_.Join("bk");
  std::filesystem::create_directories(send);
  std::filesystem::create_directories(backup);
  std::filesystem::create_directories(remote_ + "/in");
  AddSend(*mb, send, remote_ + "/in", backup);
  WriteFile(send + "/same.txt", "sent once");
  WriteFile(send + "/changed.txt", "first");
  WriteFile(backup + "/same.txt", "Monday's");
  RefusingRenames fs(backup);
  ScopedFileSystem installed(fs);

  auto job = RunMailbox(mb);
  EXPECT_EQ(job->Result(), 1);
  EXPECT_EQ(Count(Log(), "Unable to move file {"), 2) << Log();
  WriteFile(send + "/changed.txt", "second version");
  fs.refusing = false;
  job = RunMailbox(mb);
  StopEngine();  // no thread of the engine may use fs once it goes

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_TRUE(NamesIn(send).empty());
  EXPECT_EQ(ReadFile(backup + "/same.txt"), "sent once");
  EXPECT_EQ(ReadFile(backup + "/changed.txt"), "second version");
  EXPECT_EQ(ReadFile(remote_ + "/in/changed.txt"), "second version");
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Starting sending of {" + send + "/same.txt}"), 1) << log;
  EXPECT_EQ(Count(log, "Starting sending of {" + send + "/changed.txt}"), 2) << log;
  EXPECT_EQ(Count(log, "] [MB] File {" + send + "/same.txt} was sent to {" + remote_ +
                           "/in/same.txt} already and is not sent again: moving it to backup folder {" + backup +
                           "/same.txt}..."),
            1)
      << log;
  const std::string replaced = " was replaced by the file of the same name just sent";
  const size_t warning = log.find("] [MB] Backup file {" + backup + "/same.txt}" + replaced);
  ASSERT_NE(warning, std::string::npos) << log;
  EXPECT_EQ(log.substr(log.rfind('\n', warning) + 1).find("\tWarning\t"), 19u) << "not a warning";
  EXPECT_EQ(log.find("Backup file {" + backup + "/changed.txt}" + replaced), std::string::npos) << log;
}

// A copy to another volume keeps the source's permission bits, whatever
// the process's umask would have made of them.
TEST(MoveAcrossVolumesTest, CopyAcrossVolumesKeepsPermissionBits) {
  ScopedVolume volume(1 << 20);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  TempDir dir;
  for (mode_t mode : {0600, 0640, 0666}) {
    SCOPED_TRACE(mode);
    const std::string src = dir.Join("a.txt"), dst = volume.Join("a.txt");
    WriteFile(src, "data");
    ASSERT_EQ(::chmod(src.c_str(), mode), 0);
    ASSERT_TRUE(MoveFile(src, dst).ok());
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadFile(dst), "data");
  }
}

// Across volumes the copy is written and synced under a partial-copy name,
// renamed over the target and the target's folder synced; only then does
// the source go.
TEST(MoveAcrossVolumesTest, DurableOrder) {
  ScopedVolume volume(1 << 20);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  TempDir dir;
  const std::string src = dir.Join("a.txt"), dst = volume.Join("a.txt");
  WriteFile(src, "data");
  testing::RecordingFileSystem fs;
  ScopedFileSystem installed(fs);
  ASSERT_TRUE(MoveFile(src, dst).ok());
  const testing::Steps steps = fs.All();
  ASSERT_FALSE(steps.empty());
  const std::string partial = steps[0].path;
  EXPECT_TRUE(IsPartialCopyName(Base(partial))) << partial;
  EXPECT_EQ(steps, (testing::Steps{{"write", partial}, {"sync", partial}, {"rename", partial + " -> " + dst},
                                   {"sync folder", Dir(dst)}, {"remove", src}}));
}

// Runs check as the account nobody and returns its outcome's message (""
// when it passed).
std::string AsNobody(const std::function<Status()>& check) {
  return testing::OutputAsNobody([&] { return std::string(check().message()); }).value_or("unable to become nobody");
}

// Whether an uploaded file can go to its backup folder, asked before the
// upload: the folder is made when missing, both folders must take the
// change, flags and the sticky bit must let the file go, and another volume
// must have room.
TEST(MoveAcrossVolumesTest, CheckMoveFile) {
  if (geteuid() != 0) GTEST_SKIP() << "the account checks need root";
  ScopedVolume small(64 << 10);
  if (!small.ok()) GTEST_SKIP() << small.reason();
  TempDir dir;
  // Everyone may read and enter dir; only root writes its folders.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string send = dir.Join("send"), shared = dir.Join("shared"), drop = dir.Join("drop");
  for (const std::string& f : {send, shared, drop, dir.Join("frozen"), dir.Join("log")}) {
    std::filesystem::create_directories(f);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);  // a shared drop folder
  WriteFile(send + "/a.txt", "small");
  WriteFile(shared + "/b.txt", "small");
  WriteFile(shared + "/big.bin", std::string(128 << 10, 'x'));
  for (const char* name : {"immutable.txt", "append.txt", "bk-immutable.txt"}) WriteFile(send + "/" + name, "x");
  WriteFile(dir.Join("frozen/f.txt"), "x");
  WriteFile(dir.Join("log/l.txt"), "x");
  WriteFile(drop + "/theirs.txt", "root's");  // another account's, for nobody
  WriteFile(drop + "/mine.txt", "nobody's");
  const testing::Account* nobody = testing::Nobody();
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown((drop + "/mine.txt").c_str(), nobody->uid, nobody->gid), 0);

  // As root.
  EXPECT_TRUE(CheckMoveFile(send + "/a.txt", dir.Join("new/bk/a.txt")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join("new/bk"))) << "the missing folder was not made";
  EXPECT_TRUE(CheckMoveFile(send + "/a.txt", small.Join("a.txt")).ok());
  const std::string full = CheckMoveFile(shared + "/big.bin", small.Join("big.bin")).message();
  EXPECT_EQ(full.rfind(Dir(small.Join("big.bin")) + ": " + std::strerror(ENOSPC) + " (", 0), 0u) << full;

  // Flags that no permission bit shows.
  testing::ScopedInodeFlag immutable(send + "/immutable.txt", FS_IMMUTABLE_FL);
  if (!immutable.ok()) GTEST_SKIP() << immutable.reason();
  testing::ScopedInodeFlag append(send + "/append.txt", FS_APPEND_FL);
  testing::ScopedInodeFlag old_backup(send + "/bk-immutable.txt", FS_IMMUTABLE_FL);
  testing::ScopedInodeFlag frozen(dir.Join("frozen"), FS_IMMUTABLE_FL);
  testing::ScopedInodeFlag log(dir.Join("log"), FS_APPEND_FL);
  ASSERT_TRUE(append.ok() && old_backup.ok() && frozen.ok() && log.ok());
  const std::string eperm = std::string(": ") + std::strerror(EPERM) + " (";
  const struct {
    const char* what;
    std::string src, dst;
    std::string error;  // the start of the message
  } as_root[] = {
      {"immutable file", send + "/immutable.txt", dir.Join("rbk/immutable.txt"),
       send + "/immutable.txt" + eperm + "the file is immutable)"},
      {"append-only file", send + "/append.txt", dir.Join("rbk/append.txt"),
       send + "/append.txt" + eperm + "the file is append-only)"},
      {"immutable backup of the same name", shared + "/b.txt", send + "/bk-immutable.txt",
       send + "/bk-immutable.txt" + eperm + "the file it would replace is immutable)"},
      {"immutable backup folder", send + "/a.txt", dir.Join("frozen/a.txt"),
       dir.Join("frozen") + eperm + "the folder is immutable)"},
      {"append-only send folder", dir.Join("log/l.txt"), dir.Join("rbk/l.txt"),
       dir.Join("log") + eperm + "the folder is append-only)"},
      {"an append-only folder takes new files", send + "/a.txt", dir.Join("log/a.txt"), ""},
  };
  for (const auto& c : as_root) {
    SCOPED_TRACE(c.what);
    const std::string message = CheckMoveFile(c.src, c.dst).message();
    if (c.error.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
    }
  }

  // As another account.
  const struct {
    const char* what;
    std::string src, dst;
    std::string error;  // the start of the message
  } cases[] = {
      {"backup folder not writable", shared + "/b.txt", send + "/b.txt", send + ": " + std::strerror(EACCES)},
      {"send folder not writable", send + "/a.txt", shared + "/a.txt", send + ": " + std::strerror(EACCES)},
      {"backup folder cannot be made", shared + "/b.txt", send + "/bk/b.txt",
       "unable to create folder {" + send + "/bk}"},
      {"backup folder made where every account may rename it", shared + "/b.txt", shared + "/bk/b.txt",
       "folder {" + shared + "/bk} is refused: every account may rename entries in {" + shared + "}"},
      {"both writable", shared + "/b.txt", shared + "/c.txt", ""},
      {"another account's file in a sticky folder", drop + "/theirs.txt", shared + "/theirs.txt",
       drop + "/theirs.txt" + eperm + "the file belongs to another account in a folder with the sticky bit)"},
      {"its own file in a sticky folder", drop + "/mine.txt", shared + "/mine.txt", ""},
      {"another account's backup of the same name in a sticky folder", shared + "/b.txt", drop + "/theirs.txt",
       drop + "/theirs.txt" + eperm +
           "the file it would replace belongs to another account in a folder with the sticky bit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = AsNobody([&] { return CheckMoveFile(c.src, c.dst); });
    if (c.error.empty()) {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(message.substr(0, c.error.size()), c.error) << message;
    }
  }
}

// A backup folder on a read-only mount takes nothing, and a send folder on
// one lets nothing go.
TEST(MoveAcrossVolumesTest, CheckMoveFileOnAReadOnlyMount) {
  ScopedVolume volume(1 << 20);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  TempDir dir;
  WriteFile(dir.Join("a.txt"), "a");
  WriteFile(volume.Join("b.txt"), "b");
  const std::string root = Dir(volume.Join("b.txt"));
  ASSERT_EQ(::mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const std::string erofs = std::string(": ") + std::strerror(EROFS);
  EXPECT_EQ(CheckMoveFile(dir.Join("a.txt"), volume.Join("a.txt")).message(), root + erofs);
  EXPECT_EQ(CheckMoveFile(volume.Join("b.txt"), dir.Join("b.txt")).message(), root + erofs);
}

// Moves to one volume check its room against what the moves in flight
// reserved there: a second file that only fits without the first is
// refused until the first one's room goes back.
TEST(MoveAcrossVolumesTest, CheckMoveFileReservesRoomPerVolume) {
  ScopedVolume volume(256 << 10);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  TempDir dir;
  const std::string a = dir.Join("a.bin"), b = dir.Join("b.bin");
  WriteFile(a, std::string(160 << 10, 'a'));
  WriteFile(b, std::string(160 << 10, 'b'));
  RoomReservation first;
  ASSERT_TRUE(CheckMoveFile(a, volume.Join("a.bin"), &first).ok());
  RoomReservation second;
  const std::string refused = CheckMoveFile(b, volume.Join("b.bin"), &second).message();
  EXPECT_EQ(refused.rfind(Dir(volume.Join("b.bin")) + ": " + std::strerror(ENOSPC) + " (", 0), 0u) << refused;
  // Another volume's room is its own.
  ScopedVolume other(256 << 10);
  ASSERT_TRUE(other.ok()) << other.reason();
  RoomReservation elsewhere;
  EXPECT_TRUE(CheckMoveFile(b, other.Join("b.bin"), &elsewhere).ok());
  first.Release();
  EXPECT_TRUE(CheckMoveFile(b, volume.Join("b.bin"), &second).ok());
}

// A download that fails takes its temporary file with it, whichever step
// fails.
TEST_F(EngineVolumesTest, FailedDownloadsLeaveNothingInTemp) {
  auto mb = NewMailbox();
  AddSend(*mb, "$Path/unused", remote_);  // a mailbox runs only with a folder
  WriteFile(remote_ + "/here.txt", "here");
  const struct {
    const char* remote;
    const char* local;
    const char* message;  // the start of the transfer's message
  } cases[] = {
      {"missing.txt", "recv.txt", "Unable to open remote file {"},
      {"here.txt", "a-folder", "Unable to move temporary file {"},  // a folder takes the file's name
  };
  std::filesystem::create_directories(app_.Join("a-folder"));
  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  std::vector<std::shared_ptr<Transfer>> transfers;
  for (const auto& c : cases) {
    auto t = std::make_shared<Transfer>();
    t->Mailbox = mb;
    t->Remote = remote_ + "/" + c.remote;
    t->Local = app_.Join(c.local);
    t->Mode = ModeDownload;
    job->AddTransfer(t);
    transfers.push_back(t);
  }
  Run(job);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Messages(*transfers[i]).rfind(cases[i].message, 0), 0u) << Messages(*transfers[i]);
  }
  EXPECT_EQ(ReadFile(remote_ + "/here.txt"), "here");
  EXPECT_TRUE(std::filesystem::is_empty(app_.Join("Temp")));
}

// Each job removes the unfinished copies and downloads that a killed run
// left in its receive, backup and temporary folders, whatever their age;
// files that a writer still holds, and send folders, are left alone.
TEST_F(EngineVolumesTest, JobRemovesUnheldLeftovers) {
  auto mb = NewMailbox();
  for (const char* folder : {"in", "bk", "out"}) std::filesystem::create_directories(app_.Join(folder));
  std::filesystem::create_directories(remote_ + "/in");
  std::filesystem::create_directories(remote_ + "/out");
  AddSend(*mb, "$Path/out", remote_ + "/in", "$Path/bk");
  AddReceive(*mb, "$Path/in", remote_ + "/out");
  const std::string download = "abcdefghijklmnopqrstuvwxyzABCD0124122023235959.999";
  const struct {
    std::string path;
    bool held;
    bool removed;
  } cases[] = {
      {"in/.a.txt.Ab12Cd34.qor-part", false, true},
      {"in/.b.txt.Ab12Cd34.qor-part", true, false},  // a copy still being written
      {"bk/.c.txt.Ab12Cd34.qor-part", false, true},
      {"Temp/" + download, false, true},
      {"out/.d.txt.Ab12Cd34.qor-part", false, false},  // a send folder's: another mailbox may be writing it
      {"in/a.txt.Ab12Cd34.qor-part", false, false},    // not hidden: not a partial copy's name
  };
  std::vector<FileHold> holds;
  for (const auto& c : cases) {
    if (c.held) {
      FileHold hold;
      const int fd = CreateHeldFile(app_.Join(c.path), 0600, &hold);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ::close(fd);  // the hold keeps the lock
      holds.push_back(std::move(hold));
    } else {
      WriteFile(app_.Join(c.path), "part");
    }
  }

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  for (const auto& c : cases) EXPECT_EQ(Exists(app_.Join(c.path)), !c.removed) << c.path;
  EXPECT_NE(Log().find("Removed {1} unfinished copies from {" + app_.Join("in") + "}"), std::string::npos)
      << Log();
  holds.clear();
}

// The listing of a send folder passes by a copy still on its way in (the
// receive or backup folder of another mailbox may be this send folder).
TEST_F(EngineVolumesTest, SendListingPassesPartialCopiesBy) {
  auto mb = NewMailbox();
  std::filesystem::create_directories(app_.Join("out"));
  std::filesystem::create_directories(remote_ + "/in");
  WriteFile(app_.Join("out/a.txt"), "whole");
  WriteFile(app_.Join("out/.b.txt.Ab12Cd34.qor-part"), "part");
  WriteFile(app_.Join("out/.hidden"), "hidden");
  AddSend(*mb, "$Path/out", remote_ + "/in");

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(NamesIn(remote_ + "/in"), (std::vector<std::string>{".hidden", "a.txt"}));
  EXPECT_TRUE(Exists(app_.Join("out/.b.txt.Ab12Cd34.qor-part")));
  EXPECT_NE(Log().find("] [MB] Found {2} files and {0} folders in {" + app_.Join("out") + "}"), std::string::npos);
}

}  // namespace
}  // namespace qor
