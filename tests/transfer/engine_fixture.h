// The fixture of the engine's end-to-end tests: an application folder, a
// client key, a manager thread with its own agent pool and job queue, and
// helpers to build mailboxes and folders against a real server started by
// the test.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "core/logger.h"
#include "crypto/crypt.h"
#include "support/application.h"
#include "support/folders.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "transfer/job.h"
#include "transfer/manager.h"
#include "ssh/session.h"
#include "transfer/transfer_agent.h"
#include "transfer/transfer_list.h"

namespace qor::testing {

// A job that has not come back after this long is taken for a deadlock:
// its test fails, and the tests after it run on.
inline constexpr auto kJobWatchdog = std::chrono::seconds(180);

// Every message of t, one per line.
inline std::string MessagesOf(Transfer& t) {
  std::string out;
  for (const auto& m : t.Messages()) out += m.Message + "\n";
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(app_.Join("Temp"));
    app_.InstallLogger();
    key_ = MakeKeyPair(keys_.path(), "client", "rsa", true, "");
    WriteFile(app_.Join("authorized_keys"), "");
    {
      auto records = WriteRecords();
      appConfig.TemporaryFolder = "$Path/Temp";
      appConfig.PrivateKey = key_.private_path;
      appConfig.PrivateKeyPassword = "";
      appConfig.AuthorizedKeys = "$Path/authorized_keys";
      appConfig.DeepFolderList = 2;
      appConfig.TransferRecords = 10000;
    }
    {
      std::lock_guard lock(appConfig.mu);
      appConfig.Mailboxes = MailboxTable{};
    }
    SessionTimings timings;
    timings.retry_pause = std::chrono::milliseconds(100);
    timings.timeout = std::chrono::milliseconds(15000);
    SetSessionTimings(timings);
  }

  void TearDown() override {
    StopEngine();
    sshd_.reset();
  }

  // Starts sshd_, a real OpenSSH server that lets the test's client key in,
  // with its files under peer_dir_.
  void StartSshd() {
    sshd_ = std::make_unique<SshdPeer>(peer_dir_.path());
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    sshd_->Authorize(key_.public_line);
  }

  // Starts managers manager threads sharing a pool of agents agents and a
  // job queue of the given capacity.
  void StartEngine(int agents, int managers = 1, size_t job_capacity = 100) {
    pool_ = std::make_unique<AgentPool>(agents);
    for (int i = 0; i < agents; ++i) pool_->Push(std::make_shared<TransferAgent>(pool_.get()));
    jobs_ = std::make_unique<JobQueue>(job_capacity);
    for (int i = 0; i < managers; ++i) {
      managers_.push_back(std::make_unique<Manager>(pool_.get()));
      threads_.emplace_back([m = managers_.back().get(), q = jobs_.get()] { m->ProcessJobs(*q); });
    }
  }

  void StopEngine() {
    if (jobs_) jobs_->Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // A mailbox on 127.0.0.1:port signing in with the test's client key.
  std::shared_ptr<Mailbox> KeyMailbox(const std::string& name, int port, const std::string& user,
                                      int64_t sessions) {
    auto mb = std::make_shared<Mailbox>();
    mb->Name = name;
    mb->Address = "127.0.0.1";
    mb->Port = port;
    mb->User = user;
    mb->PublicKeyAuthentication = true;
    mb->Sessions = sessions;
    mb->ConnectionInterval = 1;
    EXPECT_TRUE(appConfig.AddMailbox(mb).ok());
    return mb;
  }

  // A mailbox on 127.0.0.1:port signing in with user and password.
  std::shared_ptr<Mailbox> PasswordMailbox(const std::string& name, int port, const std::string& user,
                                           const std::string& password, int64_t sessions) {
    auto mb = KeyMailbox(name, port, user, sessions);
    const std::string stored = *Encrypt(password, MachineKey());
    auto records = WriteRecords();
    mb->PublicKeyAuthentication = false;
    mb->PasswordAuthentication = true;
    mb->Password = stored;
    return mb;
  }

  // A mailbox of name on an asyncssh server (user "bob", password "pw")
  // with a receive folder local <- "/in" that removes the server's files
  // after the copy; "/in" is made on the server.
  std::shared_ptr<Mailbox> ReceiveAndRemoveMailbox(const AsyncsshPeer& server, const std::string& name,
                                                   const std::string& local) {
    std::filesystem::create_directories(server.root() + "/in");
    auto mb = PasswordMailbox(name, server.port(), "bob", "pw", 1);
    auto f = AddReceive(*mb, local, "/in");
    auto records = WriteRecords();
    f->RemoveAfterCopy = true;
    return mb;
  }

  static std::shared_ptr<SenderFolder> AddSend(Mailbox& mb, const std::string& local, const std::string& remote,
                                               const std::string& backup = "") {
    return AddSendFolder(mb, local, remote, backup);
  }

  static std::shared_ptr<ReceiveFolder> AddReceive(Mailbox& mb, const std::string& local,
                                                   const std::string& remote) {
    return AddReceiveFolder(mb, local, remote);
  }

  // Queues job and waits until a manager hands it back.
  void Run(const std::shared_ptr<Job>& job) {
    JobQueue& done = DoneQueue(1);
    job->done = &done;
    ASSERT_TRUE(jobs_->Push(job));
    if (WaitFor(done, 1)) job->done = nullptr;
  }

  // A queue for jobs to come back on, kept as long as the engine may use it.
  JobQueue& DoneQueue(size_t capacity) {
    done_.push_back(std::make_unique<JobQueue>(capacity));
    return *done_.back();
  }

  // Waits until n jobs have come back on done (a DoneQueue). When they
  // have not after kJobWatchdog, the test fails and the engine is left to
  // itself: its threads run on, and nothing they use is freed.
  bool WaitFor(JobQueue& done, int n) {
    const auto deadline = std::chrono::steady_clock::now() + kJobWatchdog;
    while (n > 0) {
      if (done.TryPop()) {
        --n;
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a job did not come back: the engine is stuck";
        AbandonEngine();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  JobQueue& jobs() { return *jobs_; }

  // A job of one given transfer of mode between local and remote (and
  // backup), run to its end.
  std::shared_ptr<Transfer> RunGiven(const std::shared_ptr<Mailbox>& mb, TransferMode mode, const std::string& local,
                                     const std::string& remote, const std::string& backup = "") {
    auto t = std::make_shared<Transfer>();
    t->Mailbox = mb;
    t->Local = local;
    t->Remote = remote;
    t->Backup = backup;
    t->Mode = mode;
    auto job = std::make_shared<Job>();
    job->mailbox = mb;
    job->manual = true;
    job->AddTransfer(t);
    Run(job);
    return t;
  }

  // A manual job of mb (no due test), run to its end.
  std::shared_ptr<Job> RunMailbox(const std::shared_ptr<Mailbox>& mb, bool test = false) {
    auto job = std::make_shared<Job>();
    job->mailbox = mb;
    job->manual = true;
    job->test = test;
    Run(job);
    return job;
  }

  // Every log line written since the test began.
  std::string Log() {
    logger.Close();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(app_.Join("Logs"))) {
      all += ReadFile(e.path().string());
    }
    return all;
  }

  static int64_t Count(const std::string& text, const std::string& part) {
    int64_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  ScopedApplication app_;
  TempDir keys_;
  TempDir peer_dir_;
  KeyPair key_;
  std::unique_ptr<SshdPeer> sshd_;  // set by StartSshd

 private:
  // Hands the engine over to a record that is never freed (reachable from
  // a static, so no leak is reported) and lets its threads go: they end
  // once they come back to the closed job queue, if ever.
  void AbandonEngine() {
    struct Stuck {
      std::unique_ptr<AgentPool> pool;
      std::unique_ptr<JobQueue> jobs;
      std::vector<std::unique_ptr<Manager>> managers;
      std::vector<std::unique_ptr<JobQueue>> done;
    };
    static auto* stuck = new std::vector<std::unique_ptr<Stuck>>;
    stuck->push_back(std::make_unique<Stuck>(
        Stuck{std::move(pool_), std::move(jobs_), std::move(managers_), std::move(done_)}));
    if (stuck->back()->jobs) stuck->back()->jobs->Close();
    for (auto& t : threads_) t.detach();
    threads_.clear();
  }

  std::unique_ptr<AgentPool> pool_;
  std::unique_ptr<JobQueue> jobs_;
  std::vector<std::unique_ptr<Manager>> managers_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<JobQueue>> done_;  // DoneQueue's
};

}  // namespace qor::testing
