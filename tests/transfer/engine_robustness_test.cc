// The engine when things go wrong or get large: a server killed in the
// middle of a transfer, one session slot for more files than the transfer
// queue holds, agents whose sessions fail, a server sending crafted names,
// the remote tree of a test run, and a folder that another account
// redirected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "engine_fixture.h"
#include "support/attacked_folders.h"

namespace qor {
namespace {

using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::Exists;
using testing::MessagesOf;
using testing::ReadFile;
using testing::SshdPeer;
using testing::WriteFile;

std::vector<std::shared_ptr<Transfer>> TransfersOf(Job& job) { return job.Transfers(); }

int StatusOf(Transfer& t) { return t.Status(); }

// A TCP relay on 127.0.0.1 in front of a server. It numbers the
// connections it accepts from 1; a refused one gets the identification of
// an SSH-1 server and stays open until the client leaves, which fails that
// session's handshake at once (a server that hangs up would be tried
// again).
class Relay {
 public:
  Relay(int target_port, std::function<bool(int)> refuse) : target_(target_port), refuse_(std::move(refuse)) {
    listen_fd_ = testing::ListenOnLoopback(16, &port_);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~Relay() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    close(listen_fd_);
    for (auto& t : pumps_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      const int n = ++accepted_;
      if (refuse_(n)) {
        pumps_.emplace_back([client] {
          const char line[] = "SSH-1.5-OldServer\r\n";
          (void)!write(client, line, sizeof line - 1);
          char buf[256];
          while (read(client, buf, sizeof buf) > 0) {
          }
          close(client);
        });
        continue;
      }
      int server = testing::ConnectToLoopback(target_);
      if (server < 0) {
        close(client);
        continue;
      }
      pumps_.emplace_back([client, server] {
        testing::PumpBothWays(client, server);
        close(client);
        close(server);
      });
    }
  }
  int target_;
  std::function<bool(int)> refuse_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::vector<std::thread> pumps_;  // only the accept thread adds, joined after it
};

class EngineRobustnessTest : public testing::EngineTest {};

// One session slot: the listing session holds it until listing ends, so
// no agent can start before; the 1001 uploads must still all happen.
TEST_F(EngineRobustnessTest, OneSessionManyFiles) {
  SshdPeer sshd(peer_dir_.path());
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  sshd.Authorize(key_.public_line);
  StartEngine(1);
  auto mb = KeyMailbox("MB", sshd.port(), sshd.user(), 1);
  std::filesystem::create_directories(app_.Join("out"));
  for (int i = 0; i < 1001; ++i) WriteFile(app_.Join("out/f" + std::to_string(i)), std::to_string(i));
  AddSend(*mb, "$Path/out", sshd.root());

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  auto transfers = TransfersOf(*job);
  ASSERT_EQ(transfers.size(), 1001u);
  for (auto& t : transfers) EXPECT_EQ(StatusOf(*t), 0) << t->Local;
  EXPECT_EQ(ReadFile(sshd.root() + "/f1000"), "1000");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sshd.root()), {}), 1001);
}

// Connection 1 is the listing session; the agents' sessions come after.
TEST_F(EngineRobustnessTest, AgentSessionFailures) {
  struct Case {
    const char* name;
    std::function<bool(int)> refuse;
    int failed_by_session;  // transfers ended with the session's error
    int not_performed;      // transfers no agent was left for
  };
  const Case cases[] = {
      {"one agent fails, the other finishes the queue", [](int n) { return n == 2; }, 1, 0},
      {"every agent fails", [](int n) { return n >= 2; }, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir peer;
    SshdPeer sshd(peer.path());
    ASSERT_TRUE(sshd.ok()) << sshd.error();
    sshd.Authorize(key_.public_line);
    Relay relay(sshd.port(), c.refuse);
    StartEngine(2);
    auto mb = KeyMailbox(c.name, relay.port(), sshd.user(), 2);
    std::filesystem::create_directories(app_.Join(c.name));
    for (int i = 0; i < 5; ++i) WriteFile(app_.Join(c.name) + "/f" + std::to_string(i), "x");
    AddSend(*mb, "$Path/" + std::string(c.name), sshd.root());

    auto job = RunMailbox(mb);

    int ok = 0, by_session = 0, not_performed = 0;
    for (auto& t : TransfersOf(*job)) {
      const std::string m = MessagesOf(*t);
      if (StatusOf(*t) == 0) {
        ++ok;
        EXPECT_TRUE(Exists(sshd.root() + "/" + t->LocalFileName()));
        continue;
      }
      EXPECT_TRUE(Exists(t->Local));  // a failed upload keeps its file
      if (m.rfind("SSH negotiation failed. Error: ", 0) == 0) ++by_session;
      if (m == "Transfer not performed: no transfer agent of the job is left\n") ++not_performed;
    }
    EXPECT_EQ(by_session, c.failed_by_session);
    EXPECT_EQ(not_performed, c.not_performed);
    EXPECT_EQ(ok, 5 - c.failed_by_session - c.not_performed);
    EXPECT_EQ(job->Result(), 1);
    StopEngine();
  }
}

// The server dies in the middle of a download: the transfer and the job
// fail, the remote file stays, and the next run against a new server
// fetches it whole.
TEST_F(EngineRobustnessTest, ServerKilledMidTransfer) {
  const std::string password = "pw1";
  auto server = std::make_unique<AsyncsshPeer>(peer_dir_.path(), AsyncsshMode::kSftp, "alice", password);
  ASSERT_TRUE(server->ok()) << server->error();
  const std::string root = server->root();
  std::filesystem::create_directories(root + "/out");
  // Large enough that the download is still running when the server dies.
  const std::string big = root + "/out/big.bin";
  {
    std::FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 64 << 20), 0);
    std::fclose(f);
  }
  StartEngine(1);
  auto mb = PasswordMailbox("MB", server->port(), "alice", password, 2);
  AddReceive(*mb, "$Path/in", "/out");

  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  std::atomic<bool> back{false};
  std::thread killer([&] {
    // Waits until the download has moved data, then kills the server.
    while (!back.load()) {
      auto transfers = TransfersOf(*job);
      if (!transfers.empty() && transfers[0]->Progress.load() > 0) {
        server->Stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Run(job);
  back = true;
  killer.join();

  EXPECT_EQ(job->Result(), 1);
  auto transfers = TransfersOf(*job);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(StatusOf(*transfers[0]), 1);
  EXPECT_EQ(MessagesOf(*transfers[0]).rfind("Unable to receive file {/out/big.bin}. Error: ", 0), 0u);
  EXPECT_EQ(std::filesystem::file_size(big), 64u << 20);
  EXPECT_FALSE(Exists(app_.Join("in/big.bin")));

  testing::TempDir again;
  AsyncsshPeer second(again.path(), AsyncsshMode::kSftp, "alice", password);
  ASSERT_TRUE(second.ok()) << second.error();
  std::filesystem::create_directories(second.root() + "/out");
  std::filesystem::rename(big, second.root() + "/out/big.bin");
  {
    auto records = WriteRecords();
    mb->Port = second.port();
  }
  auto retry = RunMailbox(mb);
  EXPECT_EQ(retry->Result(), 0) << retry->ResultMessage();
  EXPECT_EQ(std::filesystem::file_size(app_.Join("in/big.bin")), 64u << 20);
}

// A server whose listing carries names that are no plain file names: they
// are skipped with a warning, the real file arrives, nothing is written
// outside the receive folder.
TEST_F(EngineRobustnessTest, CraftedRemoteNamesSkipped) {
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kCraftedNames, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.root();
  std::filesystem::create_directories(root + "/in");
  WriteFile(root + "/in/real.txt", "real");
  WriteFile(root + "/escape.txt", "outside");
  std::filesystem::create_directories(root + "/in/sub");
  WriteFile(root + "/in/sub/inner.txt", "inner");
  StartEngine(1);
  auto mb = PasswordMailbox("MB", server.port(), "bob", "pw", 2);
  AddReceive(*mb, "$Path/recv", "/in");

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(ReadFile(app_.Join("recv/real.txt")), "real");
  EXPECT_FALSE(Exists(app_.Join("escape.txt")));
  EXPECT_FALSE(Exists(app_.Join("recv/sub")));
  ASSERT_EQ(TransfersOf(*job).size(), 1u);
  const std::string log = Log();
  for (const char* name : {"\"../escape.txt\"", "\"sub/inner.txt\"", "\"\""}) {
    EXPECT_NE(log.find(std::string("] [MB] Remote file ") + name + " in {/in} is not a plain file name and is skipped"),
              std::string::npos)
        << name;
  }
}

// A job that is not due goes back to a full job queue without waiting for
// room (the only manager would wait for itself): it is kept and run once
// due, and the job behind it still gets its turn.
TEST_F(EngineRobustnessTest, NotDueJobAndFullQueue) {
  StartEngine(1, 1, /*job_capacity=*/1);
  // Nothing listens on the port: the due job fails at its listing session.
  testing::ClosedPort closed;
  auto waiting = KeyMailbox("WAIT", closed.port(), "nobody", 1);
  AddSend(*waiting, "$Path/w", "/w");
  {
    // Due in about a second: the manager finds it not due at first.
    auto records = WriteRecords();
    waiting->LastConnection = CustomDate{Now().Add(-Seconds(59))};
  }
  auto gone = KeyMailbox("GONE", 1, "nobody", 1);
  ASSERT_TRUE(appConfig.DeleteMailbox("GONE").ok());

  JobQueue& done = DoneQueue(2);
  auto scheduled = std::make_shared<Job>();
  scheduled->mailbox = waiting;
  scheduled->done = &done;
  auto dropped = std::make_shared<Job>();
  dropped->mailbox = gone;
  dropped->done = &done;
  ASSERT_TRUE(jobs().Push(scheduled));
  // Queued once the manager has taken the first job; it fills the queue.
  ASSERT_TRUE(jobs().Push(dropped));
  WaitFor(done, 2);

  EXPECT_EQ(scheduled->Result(), 1);
  EXPECT_EQ(scheduled->ResultMessage().rfind("unable to open tcp connection. Error: ", 0), 0u)
      << scheduled->ResultMessage();
  EXPECT_TRUE(dropped->Started().IsZero());
}

// A test run logs the remote tree two levels deep, last folder first, and
// lists the folders without moving anything.
TEST_F(EngineRobustnessTest, TestRunTree) {
  AsyncsshPeer server(peer_dir_.path(), AsyncsshMode::kSftp, "alice", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string root = server.root();
  std::filesystem::create_directories(root + "/A/deep");
  std::filesystem::create_directories(root + "/B");
  WriteFile(root + "/A/deep/hidden.txt", "h");
  WriteFile(root + "/B/b.txt", "b");
  StartEngine(1);
  auto mb = PasswordMailbox("MB", server.port(), "alice", "pw", 2);
  AddReceive(*mb, "$Path/recv", "/B");
  {
    auto records = WriteRecords();
    mb->Disabled = false;
  }
  auto job = RunMailbox(mb, /*test=*/true);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_FALSE(Exists(app_.Join("recv/b.txt")));
  EXPECT_TRUE(Exists(root + "/B/b.txt"));
  const std::string log = Log();
  // The folder that the server listed last is entered first.
  const size_t top = log.find("] [MB] Listing files and folders in {/}...");
  const bool b_last = log.find("] [MB] <DIR>  B\n") > log.find("] [MB] <DIR>  A\n");
  const size_t first = log.find(b_last ? "] [MB] Listing files and folders in {/B}..."
                                       : "] [MB] Listing files and folders in {/A}...");
  const size_t second = log.find(b_last ? "] [MB] Listing files and folders in {/A}..."
                                        : "] [MB] Listing files and folders in {/B}...");
  ASSERT_NE(top, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(top, first);
  EXPECT_LT(first, second);
  EXPECT_NE(log.find("] [MB] <DIR>  deep"), std::string::npos);
  EXPECT_EQ(log.find("Listing files and folders in {/A/deep}"), std::string::npos);
  EXPECT_NE(log.find("] [MB] Found {0} files and {2} folders in {/}"), std::string::npos);
  EXPECT_NE(log.find("] [MB] Will be transfered with test mode off... download of '/B/b.txt' to '" +
                     app_.Join("recv/b.txt") + "'"),
            std::string::npos);
}

// A job whose server accepts and never answers waits on it, but does not
// hold the job manager from the due mailboxes of other servers: with one
// manager, a job queued after it comes back first.
TEST_F(EngineRobustnessTest, ASilentServerHoldsOnlyItsOwnMailbox) {
  AsyncsshPeer silent(peer_dir_.path(), AsyncsshMode::kSilent);
  ASSERT_TRUE(silent.ok()) << silent.error();
  testing::TempDir dir;
  AsyncsshPeer server(dir.path(), AsyncsshMode::kSftp, "bob", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  std::filesystem::create_directories(server.root() + "/out");
  WriteFile(server.root() + "/out/f.txt", "f");
  SessionTimings timings = GetSessionTimings();
  timings.timeout = std::chrono::seconds(5);
  SetSessionTimings(timings);
  StartEngine(1, 1);
  auto quiet = PasswordMailbox("QUIET", silent.port(), "bob", "pw", 1);
  AddReceive(*quiet, "$Path/quiet", "/out");
  auto busy = PasswordMailbox("BUSY", server.port(), "bob", "pw", 1);
  AddReceive(*busy, "$Path/busy", "/out");

  JobQueue done(2);
  for (const auto& mb : {quiet, busy}) {
    auto job = std::make_shared<Job>();
    job->mailbox = mb;
    job->manual = true;
    job->done = &done;
    ASSERT_TRUE(jobs().Push(job));
  }
  // The silent server holds its job for the session time-out.
  std::optional<std::shared_ptr<Job>> first = done.Pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->mailbox, busy);
  EXPECT_EQ(ReadFile(app_.Join("busy/f.txt")), "f");
  WaitFor(done, 1);
}

// A member of a folder's group swaps the send folder kept there for a link
// to a folder of root's: that folder is refused and nothing of root's is
// sent, while the mailbox's other folders run as usual.
TEST_F(EngineRobustnessTest, ARefusedFolderStopsOnlyItself) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  testing::TempDir shared;
  const std::string group = shared.Join("group"), secret = shared.Join("secret");
  ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(group.c_str(), 0775), 0);
  ASSERT_EQ(chmod(group.c_str(), 0775), 0);
  ASSERT_EQ(chown(group.c_str(), 0, nobody->gid), 0);
  ASSERT_EQ(mkdir((group + "/out").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  WriteFile(secret + "/salary.csv", "root only\n");
  ASSERT_TRUE(testing::RunAsNobody([&] {
    return rename((group + "/out").c_str(), (group + "/was-out").c_str()) == 0 &&
           symlink(secret.c_str(), (group + "/out").c_str()) == 0;
  }));

  SshdPeer sshd(peer_dir_.path());
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  sshd.Authorize(key_.public_line);
  for (const char* folder : {"/up", "/bad", "/down"}) std::filesystem::create_directories(sshd.root() + folder);
  WriteFile(sshd.root() + "/down/statement.txt", "statement\n");
  std::filesystem::create_directories(app_.Join("out"));
  WriteFile(app_.Join("out/pay1.txt"), "pay\n");
  StartEngine(2);
  auto mb = KeyMailbox("MB", sshd.port(), sshd.user(), 2);
  AddSend(*mb, group + "/out", sshd.root() + "/bad", "$Path/sent");
  AddSend(*mb, "$Path/out", sshd.root() + "/up", "$Path/sent");
  AddReceive(*mb, "$Path/in", sshd.root() + "/down");

  auto job = RunMailbox(mb);

  const std::string refusal = "folder {" + group + "/out} is refused: the accounts of " +
                              testing::AttackedFolders::GroupText(nobody->gid) + " may rename entries in {" + group +
                              "} (writable by its group, no sticky bit); to mend: chmod g-w " + group;
  EXPECT_EQ(job->Result(), 1);
  EXPECT_EQ(job->ResultMessage(), refusal);
  EXPECT_EQ(ReadFile(sshd.root() + "/up/pay1.txt"), "pay\n");
  EXPECT_EQ(ReadFile(app_.Join("sent/pay1.txt")), "pay\n");
  EXPECT_EQ(ReadFile(app_.Join("in/statement.txt")), "statement\n");
  EXPECT_EQ(testing::NamesIn(sshd.root() + "/bad"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(secret + "/salary.csv"), "root only\n");
  EXPECT_NE(Log().find("\tError\t" + refusal + "\n"), std::string::npos);

  // A job that carries its own transfers (a manual send, a batch) uses only
  // their folders: the file of the healthy folder goes out, the one named
  // in the refused folder fails alone, under its own numbers.
  WriteFile(app_.Join("out/pay2.txt"), "pay\n");
  auto send = std::make_shared<Job>();
  send->mailbox = mb;
  send->manual = true;
  const struct {
    std::string local, remote;
  } files[] = {{app_.Join("out/pay2.txt"), sshd.root() + "/up/pay2.txt"},
               {group + "/out/salary.csv", sshd.root() + "/bad/salary.csv"}};
  std::vector<std::shared_ptr<Transfer>> sent;
  for (const auto& f : files) {
    auto t = std::make_shared<Transfer>();
    t->Mailbox = mb;
    t->Local = f.local;
    t->Remote = f.remote;
    t->Mode = ModeUpload;
    send->AddTransfer(t);
    sent.push_back(t);
  }
  Run(send);
  EXPECT_EQ(StatusOf(*sent[0]), 0) << MessagesOf(*sent[0]);
  EXPECT_EQ(ReadFile(sshd.root() + "/up/pay2.txt"), "pay\n");
  EXPECT_EQ(StatusOf(*sent[1]), 1);
  EXPECT_EQ(MessagesOf(*sent[1]), refusal + "\n");
  EXPECT_GT(sent[1]->ProcessID, 0);
  EXPECT_NE(Log().find("\tError\t[" + std::to_string(sent[1]->ProcessID) + "-2] [MB] " + refusal + "\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(testing::NamesIn(sshd.root() + "/bad"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qor
