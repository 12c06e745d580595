// Each file is sent once, and only the file that was sent leaves: a new
// version that arrives while the server closes the sent one stays, a server
// file that changed after it was read stays on the server, a server that
// keeps less than it acknowledged fails the upload, and an upload that is
// given up leaves nothing on the server.
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "engine_fixture.h"
#include "core/file_system.h"

namespace qor {
namespace {

using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::Exists;
using testing::MessagesOf;
using testing::ReadFile;
using testing::ScopedVolume;
using testing::TempDir;
using testing::WriteFile;

// Waits until pred holds; false after a generous bound.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool HasEvent(const AsyncsshPeer& server, const std::string& event) {
  for (const std::string& e : server.Events()) {
    if (e == event) return true;
  }
  return false;
}

class EngineSentOnceTest : public testing::EngineTest {
 protected:
  // A mailbox of server with a folder (a mailbox runs only with one).
  std::shared_ptr<Mailbox> MailboxOf(const AsyncsshPeer& server, const std::string& name) {
    auto mb = PasswordMailbox(name, server.port(), "bob", "pw", 1);
    AddSend(*mb, "$Path/unused", "/");
    return mb;
  }
};

// A server that answers every write with OK but keeps less than it was
// sent: the upload fails, the local file stays where it was (not backed
// up), and the incomplete remote file is removed.
TEST_F(EngineSentOnceTest, ServerThatKeepsLessThanItAcknowledgedFailsTheUpload) {
  StartEngine(1);
  const struct {
    AsyncsshMode mode;
    int64_t kept;
  } cases[] = {
      {AsyncsshMode::kKeepNothing, 0},
      {AsyncsshMode::kKeep64k, 65536},
  };
  const std::string content(150000, 'p');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    TempDir dir;
    AsyncsshPeer server(dir.path(), c.mode, "bob", "pw");
    ASSERT_TRUE(server.ok()) << server.error();
    auto mb = MailboxOf(server, "MB" + std::to_string(++n));
    const std::string local = app_.Join("pay" + std::to_string(n) + ".txt");
    WriteFile(local, content);

    auto t = RunGiven(mb, ModeUploadWithBackup, local, "/pay.txt", app_.Join("bk/pay.txt"));

    EXPECT_EQ(t->Status(), 1);
    EXPECT_EQ(MessagesOf(*t), "Unable to send file {" + local + "}. Error: the server holds " +
                                  std::to_string(c.kept) + " of the 150000 bytes sent\n");
    EXPECT_EQ(ReadFile(local), content);
    EXPECT_FALSE(Exists(app_.Join("bk/pay.txt")));
    EXPECT_FALSE(Exists(server.root() + "/pay.txt"));
  }
  EXPECT_EQ(Log().find("sent successfully"), std::string::npos);
}

// A new version moved into the send folder while the server still closes
// the sent file is neither removed nor backed up (on the same volume or
// another); the next run sends it whole. A file removed meanwhile is
// reported as such.
TEST_F(EngineSentOnceTest, NewVersionDuringASlowCloseStaysAndGoesNextRun) {
  StartEngine(1);
  ScopedVolume volume(8 << 20);
  const struct {
    const char* what;
    TransferMode mode;
    bool backup;
    bool other_volume;
    bool replaced;  // else removed
  } cases[] = {
      {"upload and delete", ModeUploadAndDelete, false, false, true},
      {"backup", ModeUploadWithBackup, true, false, true},
      {"backup on another volume", ModeUploadWithBackup, true, true, true},
      {"removed during the close", ModeUploadWithBackup, true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_volume && !volume.ok()) {
      std::printf("skipped: %s\n", volume.reason().c_str());
      continue;
    }
    TempDir dir;
    AsyncsshPeer server(dir.path(), AsyncsshMode::kSlowClose, "bob", "pw");
    ASSERT_TRUE(server.ok()) << server.error();
    auto mb = MailboxOf(server, "MB" + std::to_string(++n));
    const std::string folder = app_.Join("out" + std::to_string(n));
    std::filesystem::create_directories(folder);
    const std::string local = folder + "/pay.txt";
    const std::string backup_folder = c.other_volume ? volume.Join("bk") : app_.Join("bk" + std::to_string(n));
    const std::string backup = c.backup ? backup_folder + "/pay.txt" : "";
    WriteFile(local, "monday's payments");

    std::shared_ptr<Transfer> first;
    std::atomic<bool> ended{false};
    std::thread run([&] {
      first = RunGiven(mb, c.mode, local, "/pay.txt", backup);
      ended = true;
    });
    const bool waiting = Eventually([&] { return HasEvent(server, "close-wait") || ended; }) && !ended;
    if (c.replaced) {
      // Written beside it and moved in, as the README asks.
      WriteFile(folder + "/.pay.tmp", "tuesday's payments, longer");
      std::filesystem::rename(folder + "/.pay.tmp", local);
    } else {
      std::filesystem::remove(local);
    }
    server.ReleaseClose();
    run.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(first);

    EXPECT_EQ(first->Status(), 0) << MessagesOf(*first);
    EXPECT_EQ(ReadFile(server.root() + "/pay.txt"), "monday's payments");
    if (c.backup) {
      EXPECT_FALSE(Exists(backup));
    }
    if (!c.replaced) {
      EXPECT_EQ(MessagesOf(*first), "File {" + local + "} vanished after it was sent\n");
      continue;
    }
    EXPECT_EQ(MessagesOf(*first), "File {" + local +
                                      "} was replaced after it was sent: the new file stays and is sent by the "
                                      "next run\n");
    EXPECT_EQ(ReadFile(local), "tuesday's payments, longer");

    auto second = RunGiven(mb, c.mode, local, "/pay.txt", backup);
    EXPECT_EQ(second->Status(), 0) << MessagesOf(*second);
    EXPECT_EQ(ReadFile(server.root() + "/pay.txt"), "tuesday's payments, longer");
    EXPECT_FALSE(Exists(local));
    if (c.backup) {
      EXPECT_EQ(ReadFile(backup), "tuesday's payments, longer");
    }
  }
}

// A server file replaced by rename, or appended to, after it was read and
// before the download removes it stays on the server; the local file is
// the version that was read.
TEST_F(EngineSentOnceTest, DownloadAndDeleteKeepsAServerFileThatChanged) {
  StartEngine(1);
  const struct {
    AsyncsshMode mode;
    std::string after;  // the server's file once it was read
  } cases[] = {
      {AsyncsshMode::kReplaceAfterRead, "statement" + std::string("replaced")},
      {AsyncsshMode::kAppendAfterRead, "statement" + std::string(1300, 'a')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.size());
    TempDir dir;
    AsyncsshPeer server(dir.path(), c.mode, "bob", "pw");
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string k = std::to_string(++n);
    auto mb = ReceiveAndRemoveMailbox(server, "MB" + k, "$Path/recv" + k);
    WriteFile(server.root() + "/in/st.txt", "statement");

    auto job = RunMailbox(mb);

    auto transfers = job->Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0]->Status(), 0);
    EXPECT_EQ(MessagesOf(*transfers[0]),
              "File {/in/st.txt} changed on the server after it was received and is not removed\n");
    EXPECT_EQ(ReadFile(app_.Join("recv" + k + "/st.txt")), "statement");
    EXPECT_EQ(ReadFile(server.root() + "/in/st.txt"), c.after);
  }
}

// A source removed while it is being sent, after its content was read:
// all of it reached the server, which keeps it, and nothing says it will
// be sent again.
TEST_F(EngineSentOnceTest, SourceRemovedDuringItsUploadVanished) {
  StartEngine(1);
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kSlowWrites, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  auto mb = MailboxOf(server, "MB");
  const std::string local = app_.Join("pay.txt");
  const std::string content(512 << 10, 'v');
  WriteFile(local, content);

  std::shared_ptr<Transfer> t;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    t = RunGiven(mb, ModeUploadWithBackup, local, "/pay.txt", app_.Join("bk/pay.txt"));
    ended = true;
  });
  // The remote file is made before the first write, which takes a while.
  const bool started = Eventually([&] { return Exists(server.root() + "/pay.txt") || ended; }) && !ended;
  std::filesystem::remove(local);
  run.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(t);

  EXPECT_EQ(t->Status(), 0) << MessagesOf(*t);
  EXPECT_EQ(MessagesOf(*t), "File {" + local + "} vanished while it was being sent; all it held reached the server\n");
  EXPECT_EQ(ReadFile(server.root() + "/pay.txt"), content);
  EXPECT_FALSE(Exists(app_.Join("bk/pay.txt")));
}

// Swaps a file's name for another file right after the name is opened.
class SwappingFileSystem : public FileSystem {
 public:
  SwappingFileSystem(std::string path, std::string replacement)
      : path_(std::move(path)), replacement_(std::move(replacement)) {}
  Result<int> Open(const std::string& path, int flags, mode_t mode, std::string_view context,
                   FinalLink link) override {
    Result<int> opened = FileSystem::Open(path, flags, mode, context, link);
    std::error_code ignored;
    if (path == path_) std::filesystem::rename(replacement_, path_, ignored);
    return opened;
  }

 private:
  const std::string path_, replacement_;
};

// The name of an upload's source is checked against the file that was
// opened: a link to another account's file, owned by the account that
// wrote it into the send folder and swapped for a file of its own right
// after the open, is not sent.
TEST_F(EngineSentOnceTest, SourceSwappedRightAfterItsOpenIsNotSent) {
  const passwd* nobody = ::getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kSftp, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string secret = app_.Join("secret.txt");
  WriteFile(secret, "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::filesystem::create_directories(app_.Join("out"));
  const std::string local = app_.Join("out/pay.txt");
  std::filesystem::create_symlink(secret, local);
  ASSERT_EQ(::lchown(local.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string own = app_.Join("out/.own");
  WriteFile(own, "nobody's own file");
  ASSERT_EQ(::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  SwappingFileSystem swapping(local, own);
  ScopedFileSystem installed(swapping);
  StartEngine(1);
  auto mb = MailboxOf(server, "MB");
  auto t = RunGiven(mb, ModeUpload, local, "/pay.txt");
  StopEngine();

  EXPECT_EQ(t->Status(), 1);
  EXPECT_EQ(MessagesOf(*t),
            "Unable to open file {" + local + "}. Error: the file was replaced while it was being opened\n");
  EXPECT_FALSE(Exists(server.root() + "/pay.txt"));
}

}  // namespace
}  // namespace qor
