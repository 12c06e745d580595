// The start command stopped by signals: the built qor against real servers
// that answer slowly, with post-transfer commands that hang or report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/timeutil.h"
#include "crypto/crypt.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::ChildProcess;
using testing::Exists;
using testing::KeyPair;
using testing::MakeKeyPair;
using testing::NamesIn;
using testing::ReadFile;
using testing::SshdPeer;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

namespace fs = std::filesystem;

class StartStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(symlink(QOR_BINARY, app_.Join("qor").c_str()), 0);
    config_ = {{"managers", 2}, {"transfer_agents", 2}, {"disable_autoupdate", true}, {"mailboxes", json::object()}};
  }

  // A mailbox on 127.0.0.1:port, due at once.
  static json Mailbox(int port, const std::string& user) {
    return {{"address", "127.0.0.1"}, {"port", port},   {"user", user},
            {"sessions", 1},          {"protocol", "SFTP"}, {"connection_interval", 0}};
  }
  static json WithPassword(json mb, const std::string& password) {
    mb["password_authentication"] = true;
    mb["password"] = *Encrypt(password, MachineKey());
    return mb;
  }

  void SaveConfig() { WriteFile(app_.Join("config.json"), config_.dump(2)); }
  std::string Logs() {
    std::string all;
    if (!Exists(app_.Join("Logs"))) return all;
    for (const auto& e : fs::directory_iterator(app_.Join("Logs"))) all += ReadFile(e.path());
    return all;
  }
  bool Logged(const std::string& part) { return Logs().find(part) != std::string::npos; }
  std::string Output() { return ReadFile(peers_.Join("qor.out")); }

  TempDir peers_;
  TempDir app_;
  json config_;
};

// A first signal gives the running transfers their time; a second one ends
// it at once: the download still running is cut, its asynchronous command
// runs with the failed status, its synchronous one is skipped, its partial
// file goes; a synchronous command that hangs is ended with its process
// group; the run ends with status 1.
TEST_F(StartStopTest, SecondSignalCutsTransfersAndEndsCommands) {
  SshdPeer sshd(peers_.Join("sshd"));
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  AsyncsshPeer slow(peers_.Join("slow"), AsyncsshMode::kSlowReads, "bob", "s3cret");
  ASSERT_TRUE(slow.ok()) << slow.error();
  KeyPair client = MakeKeyPair(peers_.path(), "client", "ed25519", false, "");
  sshd.Authorize(client.public_line);
  fs::create_directories(sshd.root() + "/in");
  fs::create_directories(slow.root() + "/out");
  fs::create_directories(app_.Join("out"));
  WriteFile(app_.Join("out/a.txt"), "a");
  WriteFile(slow.root() + "/out/big.bin", std::string(16 << 20, 'b'));  // each 0.1 s the server sends a piece

  json hangs = Mailbox(sshd.port(), sshd.user());
  hangs["publickey_authentication"] = true;
  hangs["send_folders"] = {{{"local", "$Path/out"},
                            {"remote", sshd.root() + "/in"},
                            {"backup", "$Path/sent"},
                            {"run_sync_after_transfer",
                             "sh -c 'trap \"echo ended > $Path/sync.ended; exit 0\" TERM; sleep 100 & wait'"}}};
  json cut = WithPassword(Mailbox(slow.port(), "bob"), "s3cret");
  cut["receive_folders"] = {{{"local", "$Path/in"},
                             {"remote", "/out"},
                             {"run_async_after_transfer", "sh -c 'echo $Status > $Path/async.status'"},
                             {"run_sync_after_transfer", "touch $Path/sync.ran"}}};
  config_["private_key"] = client.private_path;
  config_["mailboxes"] = {{"HANGS", hangs}, {"CUT", cut}};
  SaveConfig();

  ChildProcess qor;
  ASSERT_TRUE(qor.Start({app_.Join("qor"), "start"}, peers_.Join("qor.out")));
  ASSERT_TRUE(WaitUntil([&] {
    return Logged("] [HANGS] Running synchronous command {") && Logged("] [CUT] Starting reception of {") &&
           !NamesIn(app_.Join("Temp")).empty();
  })) << Logs() << Output();
  ASSERT_EQ(::kill(qor.pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return Logged("Stopped by a signal: no new job starts"); })) << Logs();
  ASSERT_EQ(::kill(qor.pid(), SIGTERM), 0);
  const int status = qor.Wait();

  const std::string logs = Logs();
  EXPECT_EQ(status, 1) << logs;
  for (const std::string& line : {
           std::string("\tWarning\tStopped by a second signal: the running transfers are cut short now\n"),
           std::string("] [CUT] Transfer interrupted: the program was stopped before the transfer ended\n"),
           std::string("] [HANGS] Synchronous command {sh -c 'trap \"echo ended > ") + app_.path() +
               "/sync.ended; exit 0\" TERM; sleep 100 & wait'} was still running at the stop: SIGTERM sent to its "
               "process group ",
           "] [CUT] Synchronous command {touch " + app_.Join("sync.ran") + "} not run: the program is stopping\n",
           "] [CUT] Running asynchronous command {sh -c 'echo 1 > " + app_.Join("async.status") + "'}...\n",
       }) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
  EXPECT_TRUE(WaitUntil([&] { return Exists(app_.Join("sync.ended")); })) << "the hung command was not ended";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(app_.Join("async.status")) == "1\n"; }));
  EXPECT_FALSE(Exists(app_.Join("sync.ran")));
  EXPECT_TRUE(NamesIn(app_.Join("Temp")).empty()) << "the cut download's partial file stayed";
  EXPECT_TRUE(NamesIn(app_.Join("in")).empty());
  EXPECT_EQ(fs::file_size(slow.root() + "/out/big.bin"), 16u << 20);
  EXPECT_EQ(ReadFile(app_.Join("sent/a.txt")), "a");  // its transfer had ended
}

// A run stopped before any of its jobs ran did not do what it was asked
// to: it ends with status 1, and nothing moved.
TEST_F(StartStopTest, StoppedBeforeItsJobsRanEndsWithStatusOne) {
  json waits = Mailbox(1, "u");
  waits["connection_interval"] = 60;
  waits["last_connection"] = Now().Format(kDateTimeLayout);
  waits["send_folders"] = {{{"local", "$Path/out"}, {"remote", "/in"}}};
  config_["mailboxes"] = {{"WAITS", waits}};
  SaveConfig();
  fs::create_directories(app_.Join("out"));
  WriteFile(app_.Join("out/a.txt"), "a");

  ChildProcess qor;
  ASSERT_TRUE(qor.Start({app_.Join("qor"), "start"}, peers_.Join("qor.out")));
  ASSERT_TRUE(WaitUntil([&] { return Output().find("Mailbox {WAITS} is not due") != std::string::npos; }))
      << Output();
  ASSERT_EQ(::kill(qor.pid(), SIGINT), 0);
  EXPECT_EQ(qor.Wait(), 1) << Output();
  EXPECT_TRUE(Exists(app_.Join("out/a.txt")));
  EXPECT_EQ(Logs().find("\tError\t"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace qor
