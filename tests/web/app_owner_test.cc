// One application folder, one owner: the built qor against a real sshd. A
// second process that would move files or write "config.json" is refused
// while the owner runs; the owner runs the jobs of a mailbox one after the
// other, and its logoff lets the running jobs end first.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"
#include "support/web/qor_server.h"
#include "tmpl/template.h"

namespace qor::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kFiles = 20;

// A post-transfer command that holds its transfer's job until the test
// creates the file "release" in the application folder.
constexpr const char* kWaitForRelease = "/bin/sh -c \"while [ ! -e '$Path/release' ]; do sleep 0.05; done\"";

// A relay on 127.0.0.1 in front of a server that passes each client's
// first `limit` bytes on and then reads no more from it, while the
// server's bytes still flow back: an upload through it stalls, surely in
// progress, for as long as the relay lives.
class StallingRelay {
 public:
  StallingRelay(int target_port, size_t limit) : target_(target_port), limit_(limit) {
    listen_fd_ = ListenOnLoopback(16, &port_);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~StallingRelay() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    ::close(listen_fd_);
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  // True once a client sent more than limit bytes.
  bool stalled() const { return stalled_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ConnectToLoopback(target_);
      fds_.push_back(client);
      if (server < 0) continue;
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { Copy(client, server, limit_); });
      pumps_.emplace_back([this, client, server] { Copy(server, client, SIZE_MAX); });
    }
  }
  void Copy(int from, int to, size_t limit) {
    char buf[16384];
    size_t passed = 0;
    while (!stop_) {
      if (passed > limit) {
        stalled_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) return;
      passed += static_cast<size_t>(n);
    }
  }
  const int target_;
  const size_t limit_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, stalled_{false};
  // Only the accept thread adds to these; they are used after it ended.
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread accept_thread_;
};

int64_t Count(const std::string& text, const std::string& part) {
  int64_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Mailbox "A" on sshd: a send folder "out" with a backup folder "sent", and
// a receive folder "in" whose remote files are removed once downloaded, so
// that every file has exactly one run to move it.
class AppOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    KeyPair client = MakeKeyPair(peers_.path(), "client", "ed25519", false, "");
    sshd_.Authorize(client.public_line);
    WriteFile(app_.Join("known_hosts"), sshd_.AuthorizedKeysLines());
    fs::create_directories(Remote("in"));
    fs::create_directories(Remote("out"));
    fs::create_directories(app_.Join("out"));
    config_ = {
        {"language", "en-US"},
        {"http_config_address", "127.0.0.1"},
        {"private_key", client.private_path},
        {"authorized_keys", "$Path/known_hosts"},
        {"managers", 2},
        {"transfer_agents", 4},
        {"disable_autoupdate", true},
        {"mailboxes",
         {{"A",
           {{"address", "127.0.0.1"},
            {"port", sshd_.port()},
            {"user", sshd_.user()},
            {"validate_host_key", true},
            {"publickey_authentication", true},
            {"connection_interval", 0},
            {"sessions", 2},
            {"protocol", "SFTP"},
            {"send_folders", {{{"local", "$Path/out"}, {"remote", Remote("in")}, {"backup", "$Path/sent"}}}},
            {"receive_folders",
             {{{"local", "$Path/in"}, {"remote", Remote("out")}, {"remove_after_copy", true}}}}}}}},
    };
  }

  // The configuration with the configurator's port left to QorServer.
  std::string ConfigText() const {
    std::string text = config_.dump(2);
    return "{\n  \"http_config_port\": @PORT@," + text.substr(1);
  }

  std::string Remote(const std::string& name) const { return sshd_.root() + "/" + name; }

  void PutFiles() {
    for (size_t k = 0; k < kFiles; ++k) {
      WriteFile(app_.Join("out/s" + std::to_string(k) + ".txt"), "send " + std::to_string(k));
      WriteFile(Remote("out/r" + std::to_string(k) + ".txt"), "receive " + std::to_string(k));
    }
  }

  bool AllMoved() {
    return NamesIn(app_.Join("sent")).size() == kFiles && NamesIn(app_.Join("in")).size() == kFiles &&
           NamesIn(Remote("out")).empty();
  }

  // Each file arrived once, whole; nothing failed and nothing was sent
  // twice.
  void ExpectEachFileMovedOnce(const std::string& log) {
    for (size_t k = 0; k < kFiles; ++k) {
      const std::string n = std::to_string(k);
      EXPECT_EQ(ReadFile(Remote("in/s" + n + ".txt")), "send " + n);
      EXPECT_EQ(ReadFile(app_.Join("sent/s" + n + ".txt")), "send " + n);
      EXPECT_EQ(ReadFile(app_.Join("in/r" + n + ".txt")), "receive " + n);
      EXPECT_EQ(Count(log, "/out/s" + n + ".txt} sent successfully"), 1) << n;
    }
    EXPECT_TRUE(NamesIn(app_.Join("out")).empty());
    EXPECT_TRUE(NamesIn(app_.Join("Temp")).empty());
    EXPECT_EQ(Count(log, "\tError\t"), 0) << log;
  }

  std::string Logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(app_.Join("Logs"))) all += ReadFile(e.path().string());
    return all;
  }

  TempDir peers_;
  TempDir app_;
  SshdPeer sshd_{peers_.path()};
  json config_;
};

// A second start beside a running service is refused at once and moves
// nothing; the service moves every file once.
TEST_F(AppOwnerTest, SecondStartIsRefused) {
  PutFiles();
  QorServer service(app_.path(), ConfigText(), {"start", "-daemon"});
  ASSERT_TRUE(service.ok()) << service.error();
  // Transfers and batches are no work for the configurator that the
  // service serves: the refusal does not send the user there.
  const std::string refusal = "Application folder {" + app_.path() + "} is in use by process " +
                              std::to_string(service.pid()) +
                              " (qor start -daemon): wait until it ends, or stop that process and try again\n";
  WriteFile(app_.Join("jobs.txt"), "A put /nowhere/a.txt /a.txt\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"start"}, {"start", "-daemon"},
                                               {"start", "-mailbox", "A"}, {"start", "-batch", app_.Join("jobs.txt")}}) {
    RunResult second = RunQor(app_.path(), args);
    EXPECT_EQ(second.status, 1) << args.size();
    EXPECT_EQ(second.out, refusal);
  }

  ASSERT_TRUE(WaitUntil([&] { return AllMoved(); })) << service.Log();
  service.Stop();
  ExpectEachFileMovedOnce(Logs());
}

// Beside the service, the runs that would write "config.json" are refused
// and the file stays as it was, byte for byte; the runs that only read or
// work on other files go on.
TEST_F(AppOwnerTest, ConfigurationCommandsAreRefusedBesideTheService) {
  // Its only mailbox is disabled: the service runs nothing and saves
  // nothing by itself.
  QorServer service(app_.path(), ServerConfig(true), {"start", "-daemon"});
  ASSERT_TRUE(service.ok()) << service.error();
  const std::string stored = ReadFile(app_.Join("config.json"));
  const std::string refusal = "Application folder {" + app_.path() + "} is in use by process " +
                              std::to_string(service.pid()) + " (qor start -daemon): make the change in the "
                              "configurator it serves, or stop that process and try again\n";

  const std::vector<std::vector<std::string>> refused = {
      {"mailbox", "-name", "ADDED", "-address", "10.0.0.1"},
      {"config", "-managers", "3"},
      {"sendfolder", "-mailbox", "BANK", "-local", "/l", "-remote", "/r"},
      {"receivefolder", "-mailbox", "BANK", "-local", "/l", "-remote", "/r"},
      {"createkey", "-use", "-a", "rsa-1024"},
      {"autoconfig", "-user", "u", "-pwd", "p"},
      {},  // the configurator
  };
  for (const auto& args : refused) {
    RunResult r = RunQor(app_.path(), args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "configurator" : args[0]);
    EXPECT_EQ(r.out, refusal) << (args.empty() ? "configurator" : args[0]);
  }
  EXPECT_EQ(ReadFile(app_.Join("config.json")), stored);
  EXPECT_TRUE(NamesIn(app_.Join("Keys")).empty());

  WriteFile(app_.Join("note.txt"), "a\r\nb\r\n");
  const std::vector<std::vector<std::string>> free = {
      {"version"},
      {"fileinfo", app_.Join("note.txt")},
      {"config"},
      {"createkey", "-a", "rsa-1024"},
  };
  for (const auto& args : free) {
    RunResult r = RunQor(app_.path(), args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out;
  }
  EXPECT_EQ(ReadFile(app_.Join("config.json")), stored);
  EXPECT_EQ(NamesIn(app_.Join("Keys")).size(), 2u);
  EXPECT_TRUE(service.Running());
  EXPECT_EQ(Fetch(service.port(), "GET", "/help").status, 200);
}

// Two "Send and receive" requests in a row: the second run waits for the
// first and finds nothing left, so every file moves once. The first run is
// held by its synchronous commands until both requests are in, so the second
// request finds it pending and queues nothing. Each answer leads to the list,
// which shows its message once. The logoff lets whatever still runs end
// before the program ends.
TEST_F(AppOwnerTest, SendAndReceiveTwiceMovesEachFileOnce) {
  config_["mailboxes"]["A"]["send_folders"][0]["run_sync_after_transfer"] = kWaitForRelease;
  PutFiles();
  QorServer configurator(app_.path(), ConfigText());
  ASSERT_TRUE(configurator.ok()) << configurator.error();
  const char* said[] = {"Sending and receiving of mailbox {A} requested successfully.",
                        "Sending and receiving of mailbox {A} is already queued or running"};
  for (const char* text : said) {
    HttpReply answer = Fetch(configurator.port(), "GET", "/?op=sendreceive&mailbox=A");
    ASSERT_EQ(answer.status, 303);
    const std::string location = answer.Header("location");
    const std::string list = location.substr(0, location.find('#'));  // a browser keeps the fragment
    HttpReply page = Fetch(configurator.port(), "GET", list);
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
    EXPECT_EQ(Fetch(configurator.port(), "GET", list).body.find(text), std::string::npos);
  }
  ASSERT_TRUE(WaitUntil([&] { return configurator.Log().find("Running synchronous command") != std::string::npos; }))
      << configurator.Log();
  WriteFile(app_.Join("release"), "");
  ASSERT_TRUE(WaitUntil([&] { return AllMoved(); })) << configurator.Log();
  EXPECT_EQ(Fetch(configurator.port(), "GET", "/logoff").status, 200);
  EXPECT_EQ(configurator.Wait(), 0) << configurator.Log();
  ExpectEachFileMovedOnce(Logs());
}

// Asks the configurator for the manual send of the file name in "out".
HttpReply SendNow(int port, const std::string& remote_in, const std::string& name) {
  return Fetch(port, "GET",
               "/send?mid=A&fid=" + tmpl::QueryEscape("$Path/out") + "&rfid=" + tmpl::QueryEscape(remote_in) +
                   "&op=send&id=" + tmpl::QueryEscape(name));
}

// Logoff while a manual upload runs: the page answers at once, the log says
// what the program waits for, and the program ends, with status 0, only
// once the job has ended. The upload's synchronous command holds the job
// until the test lets it go.
TEST_F(AppOwnerTest, LogoffWaitsForTheRunningUpload) {
  config_["mailboxes"]["A"]["send_folders"][0]["run_sync_after_transfer"] = kWaitForRelease;
  std::string big(8 << 20, '\0');
  for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7919 >> 5);
  WriteFile(app_.Join("out/big.bin"), big);
  QorServer configurator(app_.path(), ConfigText());
  ASSERT_TRUE(configurator.ok()) << configurator.error();

  ASSERT_EQ(SendNow(configurator.port(), Remote("in"), "big.bin").status, 303);
  EXPECT_EQ(Fetch(configurator.port(), "GET", "/logoff").status, 200);
  ASSERT_TRUE(WaitUntil([&] {
    return configurator.Log().find("\tInfo\tWaiting for [1] job to end before the program ends\n") !=
           std::string::npos;
  })) << configurator.Log();

  WriteFile(app_.Join("release"), "");
  EXPECT_EQ(configurator.Wait(), 0) << configurator.Log();
  EXPECT_EQ(ReadFile(Remote("in/big.bin")), big);
  EXPECT_NE(Logs().find("] [A] Synchronous command completed with exit code: 0\n"), std::string::npos);
}

// SIGTERM while the logoff waits ends the program at once; the transfer it
// cuts short is logged as failed. The upload goes through a relay that
// stops passing it on, so it is surely in progress.
TEST_F(AppOwnerTest, SignalDuringTheWaitCutsTheTransferShort) {
  WriteFile(app_.Join("out/slow.bin"), std::string(32 << 20, 's'));
  StallingRelay relay(sshd_.port(), 1 << 20);
  config_["mailboxes"]["A"]["port"] = relay.port();
  std::string known = sshd_.AuthorizedKeysLines();
  const std::string from = ':' + std::to_string(sshd_.port()) + " ", to = ':' + std::to_string(relay.port()) + " ";
  for (size_t at = known.find(from); at != std::string::npos; at = known.find(from, at + to.size())) {
    known.replace(at, from.size(), to);
  }
  WriteFile(app_.Join("known_hosts"), known);
  QorServer configurator(app_.path(), ConfigText());
  ASSERT_TRUE(configurator.ok()) << configurator.error();

  ASSERT_EQ(SendNow(configurator.port(), Remote("in"), "slow.bin").status, 303);
  ASSERT_TRUE(WaitUntil([&] { return relay.stalled(); })) << configurator.Log();
  EXPECT_EQ(Fetch(configurator.port(), "GET", "/logoff").status, 200);
  ASSERT_TRUE(WaitUntil([&] {
    return configurator.Log().find("\tWaiting for [1] job to end before the program ends\n") != std::string::npos;
  })) << configurator.Log();

  ASSERT_EQ(::kill(configurator.pid(), SIGTERM), 0);
  EXPECT_EQ(configurator.Wait(), 1) << configurator.Log();
  const std::string log = Logs();
  EXPECT_NE(log.find("\tWarning\tStopped by a signal before the running jobs ended\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tError\t[1-1] [A] Transfer interrupted: the program was stopped before the transfer ended\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qor::testing
