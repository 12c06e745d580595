// Files that change, or are no files, while they are moved, and servers
// that lie about sizes or never end their reads and listings: nothing is
// taken as whole unless it is, and nothing unbounded is followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "transfer/listing.h"

namespace qor {
namespace {

using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::Exists;
using testing::MessagesOf;
using testing::ReadFile;
using testing::WriteFile;

class EngineIntegrityTest : public testing::EngineTest {
 protected:
  // Starts sshd and one agent; a mailbox on that sshd with a send folder
  // $Path/out for the server's folder, with backup (when not empty).
  std::shared_ptr<Mailbox> SshdSendMailbox(const std::string& backup = "") {
    StartSshd();
    if (HasFatalFailure()) return nullptr;
    StartEngine(1);
    auto mb = KeyMailbox("MB", sshd_->port(), sshd_->user(), 1);
    std::filesystem::create_directories(app_.Join("out"));
    AddSend(*mb, "$Path/out", sshd_->root(), backup);
    return mb;
  }

};

// A file still being written (appended to by name, as `>>` does) while it
// is sent fails, stays where it is, is not backed up and leaves nothing on
// the server; once the writer is done the next run sends it whole.
TEST_F(EngineIntegrityTest, GrowingUploadIsNotTakenAsSent) {
  std::filesystem::create_directories(app_.Join("bk"));
  std::shared_ptr<Mailbox> mb;
  ASSERT_NO_FATAL_FAILURE(mb = SshdSendMailbox("$Path/bk"));
  const std::string remote = sshd_->root();
  const std::string local = app_.Join("out/grow.bin");
  WriteFile(local, std::string(16 << 20, 'a'));

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const std::string piece(4096, 'b');
    while (writing) {
      int fd = ::open(local.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        (void)!::write(fd, piece.data(), piece.size());
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto first = RunMailbox(mb);
  writing = false;
  writer.join();

  auto transfers = first->Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0]->Status(), 1);
  EXPECT_EQ(MessagesOf(*transfers[0]),
            "File {" + local + "} changed while it was being sent and will be sent again\n");
  EXPECT_EQ(transfers[0]->PercentageDone(), "100.0%");
  EXPECT_TRUE(Exists(local));
  EXPECT_FALSE(Exists(app_.Join("bk/grow.bin")));
  EXPECT_FALSE(Exists(remote + "/grow.bin"));  // nothing cut is left for the bank
  EXPECT_EQ(Log().find("sent successfully"), std::string::npos);

  const std::string whole = ReadFile(local);
  auto second = RunMailbox(mb);
  EXPECT_EQ(second->Result(), 0) << second->ResultMessage();
  EXPECT_EQ(ReadFile(remote + "/grow.bin"), whole);
  EXPECT_EQ(ReadFile(app_.Join("bk/grow.bin")), whole);
}

// A named pipe in a send folder is skipped with one warning and never
// opened, so the run ends and the folder's files still go. A given
// transfer whose source is no regular file fails before the server's copy
// of that name is touched.
TEST_F(EngineIntegrityTest, NonRegularSourcesAreNotSent) {
  std::shared_ptr<Mailbox> mb;
  ASSERT_NO_FATAL_FAILURE(mb = SshdSendMailbox());
  const std::string remote = sshd_->root();
  WriteFile(app_.Join("out/a.txt"), "alpha");
  ASSERT_EQ(::mkfifo(app_.Join("out/zz.fifo").c_str(), 0644), 0);

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(ReadFile(remote + "/a.txt"), "alpha");
  EXPECT_FALSE(Exists(remote + "/zz.fifo"));
  ASSERT_EQ(job->Transfers().size(), 1u);
  EXPECT_EQ(Count(Log(), "] [MB] {" + app_.Join("out/zz.fifo") + "} is skipped: it is not a regular file\n"), 1);

  std::filesystem::create_directories(app_.Join("dir"));
  for (const std::string name : {"out/zz.fifo", "dir"}) {
    SCOPED_TRACE(name);
    WriteFile(remote + "/kept.txt", "complete copy");
    auto t = RunGiven(mb, ModeUpload, app_.Join(name), remote + "/kept.txt");
    EXPECT_EQ(t->Status(), 1);
    EXPECT_EQ(MessagesOf(*t), "Unable to open file {" + app_.Join(name) + "}. Error: not a regular file\n");
    EXPECT_EQ(ReadFile(remote + "/kept.txt"), "complete copy");
  }
}

// Downloads take exactly the size the server gives for the open file: a
// file that grows, a size that lies and reads that never end all fail,
// leave the server's file in place and nothing in the temporary or the
// receive folder.
TEST_F(EngineIntegrityTest, DownloadsOfFilesThatDoNotHoldStill) {
  StartEngine(1);
  const struct {
    AsyncsshMode mode;
    size_t size;
    std::string error;
  } cases[] = {
      {AsyncsshMode::kGrowing, 1 << 20, "the file changed on the server while it was being received"},
      {AsyncsshMode::kLyingSize, 10, "short read, 10 of 100000 bytes"},
      {AsyncsshMode::kEndlessReads, 10, "the file changed on the server while it was being received"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::TempDir dir;
    AsyncsshPeer server(dir.path(), c.mode, "bob", "pw");
    ASSERT_TRUE(server.ok()) << server.error();
    auto mb = ReceiveAndRemoveMailbox(server, "MB" + std::to_string(++n), "$Path/recv");
    WriteFile(server.root() + "/in/f.bin", std::string(c.size, 'x'));

    auto job = RunMailbox(mb);

    auto transfers = job->Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0]->Status(), 1);
    EXPECT_EQ(MessagesOf(*transfers[0]), "Unable to receive file {/in/f.bin}. Error: " + c.error + "\n");
    EXPECT_TRUE(Exists(server.root() + "/in/f.bin"));
    EXPECT_FALSE(Exists(app_.Join("recv/f.bin")));
    EXPECT_TRUE(std::filesystem::is_empty(app_.Join("Temp")));
  }
}

// "upload and delete" asks the server to sync its copy before the local
// file goes; a plain upload does not.
TEST_F(EngineIntegrityTest, UploadAndDeleteSyncsTheServersCopy) {
  StartEngine(1);
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kSftp, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  auto mb = PasswordMailbox("MB", server.port(), "bob", "pw", 1);
  AddSend(*mb, "$Path/unused", "/");  // a mailbox runs only with a folder
  WriteFile(app_.Join("keep.txt"), "kept");
  WriteFile(app_.Join("gone.txt"), "gone");

  auto kept = RunGiven(mb, ModeUpload, app_.Join("keep.txt"), "/keep.txt");
  EXPECT_EQ(kept->Status(), 0) << MessagesOf(*kept);
  auto events = server.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "fsync"), 0);

  auto gone = RunGiven(mb, ModeUploadAndDelete, app_.Join("gone.txt"), "/gone.txt");
  EXPECT_EQ(gone->Status(), 0) << MessagesOf(*gone);
  EXPECT_EQ(ReadFile(server.root() + "/gone.txt"), "gone");
  EXPECT_FALSE(Exists(app_.Join("gone.txt")));
  events = server.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "fsync"), 1);
}

// A server that answers an error to the close of the uploaded file has not
// confirmed it: the upload fails, is not reported sent, and its source
// stays where it is instead of going to the backup folder.
TEST_F(EngineIntegrityTest, UploadWhoseCloseFailsKeepsItsSource) {
  StartEngine(1);
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kFailingClose, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  auto mb = PasswordMailbox("MB", server.port(), "bob", "pw", 1);
  std::filesystem::create_directories(app_.Join("out"));
  std::filesystem::create_directories(app_.Join("bk"));
  AddSend(*mb, "$Path/out", "/", "$Path/bk");
  const std::string local = app_.Join("out/a.txt");
  WriteFile(local, "alpha");

  auto job = RunMailbox(mb);

  auto transfers = job->Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0]->Status(), 1);
  EXPECT_EQ(MessagesOf(*transfers[0]), "Fail to close remote file {/a.txt}. Error: close: failure: close failed\n");
  EXPECT_EQ(ReadFile(local), "alpha");
  EXPECT_FALSE(Exists(app_.Join("bk/a.txt")));
  EXPECT_EQ(Log().find("sent successfully"), std::string::npos);
}

// A test run over a tree without end stops at the deepest level any run
// lists, with an error, and comes back.
TEST_F(EngineIntegrityTest, EndlessTreeIsListedToTheBound) {
  StartEngine(1);
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kDeepTree, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  auto mb = PasswordMailbox("MB", server.port(), "bob", "pw", 1);
  AddReceive(*mb, "$Path/recv", "/d");
  {
    auto records = WriteRecords();
    appConfig.DeepFolderList = -1;  // the whole tree
  }

  auto job = RunMailbox(mb, /*test=*/true);

  const std::string log = Log();
  EXPECT_EQ(Count(log, "] [MB] Listing files and folders in {"), kMaxDeepFolderList);
  std::string deepest;
  for (int64_t i = 0; i < kMaxDeepFolderList - 1; ++i) deepest += "/d";
  EXPECT_NE(log.find("] [MB] Folders below {" + deepest + "} are not listed: the tree is deeper than " +
                     std::to_string(kMaxDeepFolderList) + " levels, the most that one listing of the tree takes\n"),
            std::string::npos);
}

// A listing longer than any folder holds fails that folder naming the
// bound; a name longer than any folder takes is skipped with a warning
// that shows only its start, and the folder's other files arrive.
TEST_F(EngineIntegrityTest, OverlongListingsAndNames) {
  StartEngine(1);
  {
    AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kLongListing, "bob", "pw");
    ASSERT_TRUE(server.ok()) << server.error();
    std::filesystem::create_directories(server.root() + "/in");
    auto mb = PasswordMailbox("LONG", server.port(), "bob", "pw", 1);
    AddReceive(*mb, "$Path/recv", "/in");
    auto job = RunMailbox(mb);
    EXPECT_EQ(job->Result(), 1);
    EXPECT_EQ(job->ResultMessage(), "Unable to list files from remote folder {/in}. Error: the folder holds more "
                                    "than 100000 entries, the most that one listing takes");
    EXPECT_TRUE(job->Transfers().empty());
  }
  testing::TempDir dir;
  AsyncsshPeer server(dir.path(), AsyncsshMode::kLongName, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  std::filesystem::create_directories(server.root() + "/in");
  WriteFile(server.root() + "/in/real.txt", "real");
  auto mb = PasswordMailbox("NAME", server.port(), "bob", "pw", 1);
  AddReceive(*mb, "$Path/recv", "/in");

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(ReadFile(app_.Join("recv/real.txt")), "real");
  ASSERT_EQ(job->Transfers().size(), 1u);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "] [NAME] Remote name starting \"" + std::string(ssh::kLongNameStart, 'n') +
                           "\" in {/in} is longer than 4096 bytes and is skipped\n"),
            1);
  EXPECT_EQ(log.find(std::string(ssh::kLongNameStart + 1, 'n')), std::string::npos);
}

// A server that sends its listings one entry at a time, steadily enough
// that no silence time-out ends them, holds its job only until the
// listing's deadline, in a job's folder listing and in a test run's tree
// listing alike.
TEST_F(EngineIntegrityTest, DrippingListingsEndAtTheirDeadline) {
  StartEngine(1);
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kDrip, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  std::filesystem::create_directories(server.root() + "/in");
  SetRemoteListingDeadline(std::chrono::seconds(2));
  struct Restore {
    ~Restore() { SetRemoteListingDeadline(kRemoteListingDeadline); }
  } restore;
  auto mb = PasswordMailbox("DRIP", server.port(), "bob", "pw", 1);
  AddReceive(*mb, "$Path/recv", "/in");

  auto job = RunMailbox(mb);
  EXPECT_EQ(job->Result(), 1);
  EXPECT_EQ(job->ResultMessage(),
            "Unable to list files from remote folder {/in}. Error: the listing did not end within 2 s");
  EXPECT_TRUE(job->Transfers().empty());

  RunMailbox(mb, /*test=*/true);
  EXPECT_EQ(Count(Log(), "] [DRIP] Unable to list folder {/}. Error: the listing did not end within 2 s\n"), 1);
}

}  // namespace
}  // namespace qor
