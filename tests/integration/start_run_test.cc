// The start command end to end: the built qor in an application folder of
// its own moves files with a real sshd (key login) and a real asyncssh
// server (password login).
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
using testing::ClosedPort;
using testing::Exists;
using testing::KeyPair;
using testing::MakeKeyPair;
using testing::ReadFile;
using testing::RunQor;
using testing::RunResult;
using testing::ServerProcess;
using testing::SshdPeer;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

namespace fs = std::filesystem;

// Mailbox "A" on sshd and "B" on asyncssh, each with one send folder (with
// a backup folder) and one receive folder, both due at once.
class StartRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    ASSERT_TRUE(asyncssh_.ok()) << asyncssh_.error();
    KeyPair client = MakeKeyPair(peers_.path(), "client", "ed25519", false, "");
    sshd_.Authorize(client.public_line);
    WriteFile(app_.Join("known_hosts"), sshd_.AuthorizedKeysLines());
    for (const char* folder : {"in", "out"}) {
      fs::create_directories(SshdRemote(folder));
      fs::create_directories(asyncssh_.root() + "/" + folder);
    }
    for (const char* folder : {"a_out", "a_in", "b_out", "b_in"}) fs::create_directories(app_.Join(folder));

    config_ = {
        {"private_key", client.private_path},
        {"authorized_keys", "$Path/known_hosts"},
        {"managers", 2},
        {"transfer_agents", 4},
        {"deep_folder_list", 2},
        // The start-up update check (new-folder look-up included) has
        // tests of its own.
        {"disable_autoupdate", true},
        {"mailboxes",
         {{"A", Mailbox(sshd_.port(), sshd_.user(), "", "$Path/a_out", SshdRemote("in"), "$Path/a_in",
                        SshdRemote("out"))},
          {"B", Mailbox(asyncssh_.port(), "bob", "s3cret", "$Path/b_out", "/in", "$Path/b_in", "/out")}}},
    };
    SaveConfig();
  }

  static json Mailbox(int port, const std::string& user, const std::string& password, const std::string& out,
                      const std::string& remote_in, const std::string& in, const std::string& remote_out) {
    json mb = {
        {"address", "127.0.0.1"},
        {"port", port},
        {"user", user},
        // sshd's host keys are known; asyncssh's are not checked.
        {"validate_host_key", password.empty()},
        {"connection_interval", 0},
        {"sessions", 2},
        {"protocol", "SFTP"},
        {"send_folders", {{{"local", out}, {"remote", remote_in}, {"backup", out.substr(0, out.size() - 3) + "sent"}}}},
        {"receive_folders", {{{"local", in}, {"remote", remote_out}}}},
    };
    if (password.empty()) {
      mb["publickey_authentication"] = true;
    } else {
      mb["password_authentication"] = true;
      mb["password"] = *Encrypt(password, MachineKey());
    }
    return mb;
  }

  void SaveConfig() { WriteFile(app_.Join("config.json"), config_.dump(2)); }
  json StoredConfig() { return json::parse(ReadFile(app_.Join("config.json"))); }
  std::string SshdRemote(const std::string& name) const { return sshd_.root() + "/" + name; }

  std::string Logs() {
    std::string all;
    if (!Exists(app_.Join("Logs"))) return all;
    for (const auto& e : fs::directory_iterator(app_.Join("Logs"))) all += ReadFile(e.path());
    return all;
  }
  RunResult Start(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"start"};
    args.insert(args.end(), options.begin(), options.end());
    return RunQor(app_.path(), args);
  }

  TempDir peers_;
  TempDir app_;
  SshdPeer sshd_{peers_.path()};
  AsyncsshPeer asyncssh_{peers_.path(), AsyncsshMode::kSftp, "bob", "s3cret"};
  json config_;
};

TEST_F(StartRunTest, EveryMailboxRunsOnceThenTheCommandEnds) {
  WriteFile(app_.Join("a_out/a1.txt"), "from A\n");
  WriteFile(app_.Join("b_out/b1.txt"), "from B\n");
  WriteFile(SshdRemote("out/ra.txt"), "for A\n");
  WriteFile(asyncssh_.root() + "/out/rb.txt", "for B\n");

  RunResult r = Start({"-mailbox", " A;B\t"});
  const std::string logs = Logs();
  ASSERT_EQ(r.status, 0) << r.out;

  EXPECT_EQ(ReadFile(SshdRemote("in/a1.txt")), "from A\n");
  EXPECT_EQ(ReadFile(asyncssh_.root() + "/in/b1.txt"), "from B\n");
  EXPECT_EQ(ReadFile(app_.Join("a_sent/a1.txt")), "from A\n");
  EXPECT_EQ(ReadFile(app_.Join("b_sent/b1.txt")), "from B\n");
  EXPECT_FALSE(Exists(app_.Join("a_out/a1.txt")));
  EXPECT_FALSE(Exists(app_.Join("b_out/b1.txt")));
  EXPECT_EQ(ReadFile(app_.Join("a_in/ra.txt")), "for A\n");
  EXPECT_EQ(ReadFile(app_.Join("b_in/rb.txt")), "for B\n");

  json stored = StoredConfig();
  EXPECT_EQ(stored["transfer_sequence"], 2);
  EXPECT_TRUE(stored["mailboxes"]["A"].contains("last_connection"));
  EXPECT_TRUE(stored["mailboxes"]["B"].contains("last_connection"));

  for (const std::string& line : std::vector<std::string>{
           "Listing files from local folder {" + app_.Join("a_out") + "}...",
           "Listing files from remote folder {/out}...",
           "File {" + app_.Join("a_out/a1.txt") + "} sent successfully, bytes 7",
           "File {" + app_.Join("b_out/b1.txt") + "} moved successfully to backup folder",
           "File {/out/rb.txt} received successfully, bytes 6",
       }) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
  EXPECT_EQ(logs.find("\tError\t"), std::string::npos) << logs;

  // A mailbox that cannot connect sets the status; the others still run.
  ClosedPort closed;
  json stored_c = Mailbox(closed.port(), "nobody", "x", "$Path/c_out", "/in", "$Path/c_in", "/out");
  stored["mailboxes"]["C"] = stored_c;
  config_ = stored;
  SaveConfig();
  WriteFile(app_.Join("a_out/a2.txt"), "again\n");
  r = Start({});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(ReadFile(SshdRemote("in/a2.txt")), "again\n");
  EXPECT_NE(Logs().find("unable to open tcp connection"), std::string::npos) << Logs();
  // The failed job took a number too, which the saves of the others may
  // or may not have stored by the end.
  EXPECT_GE(StoredConfig()["transfer_sequence"].get<int>(), 4);
}

// A mailbox that is not due yet is waited for, and the run says so first.
TEST_F(StartRunTest, MailboxNotDueIsWaitedForWithOneLine) {
  // Due a few seconds from now: connected 50 s ago, every minute.
  const Time last = Now().Add(Seconds(-50));
  config_["mailboxes"]["A"]["connection_interval"] = 1;
  config_["mailboxes"]["A"]["last_connection"] = last.Format(kDateTimeLayout);
  SaveConfig();
  WriteFile(app_.Join("a_out/a1.txt"), "from A\n");

  RunResult r = Start({"-mailbox", "A"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Mailbox {A} is not due: waiting until " + last.Add(Minutes(1)).Format(kDateTimeLayout) +
                       " (connection interval of 1 minutes after the last connection)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(SshdRemote("in/a1.txt")), "from A\n");
}

// A dry run lists the server's tree and the files it would move, moves
// nothing, stamps nothing, adds no folder, and ends even with -daemon.
TEST_F(StartRunTest, TestModeMovesNothing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a dry run lists the SFTP account's folders from \"/\", this machine's, which only root "
                    "may read all of";
  }
  WriteFile(app_.Join("a_out/a1.txt"), "from A\n");
  WriteFile(SshdRemote("out/ra.txt"), "for A\n");
  fs::create_directories(asyncssh_.root() + "/out/deeper");
  // A new upload folder that the daily look-up would add to B.
  fs::create_directories(asyncssh_.root() + "/x/REMESSA");
  config_["disable_autoupdate"] = false;
  SaveConfig();

  RunResult r = Start({"-test", "-daemon"});
  const std::string logs = Logs();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Exists(app_.Join("a_out/a1.txt")));
  EXPECT_TRUE(Exists(SshdRemote("out/ra.txt")));
  EXPECT_FALSE(Exists(SshdRemote("in/a1.txt")));
  EXPECT_FALSE(Exists(app_.Join("a_in/ra.txt")));
  EXPECT_FALSE(StoredConfig()["mailboxes"]["A"].contains("last_connection"));
  EXPECT_FALSE(StoredConfig().contains("last_update_check"));
  EXPECT_EQ(StoredConfig()["mailboxes"]["B"]["send_folders"].size(), 1u);
  EXPECT_EQ(logs.find("Looking for new folders"), std::string::npos) << logs;
  for (const std::string& line : std::vector<std::string>{
           std::string("Listing files and folders in {/}..."),
           std::string("Listing files and folders in {/out}..."),
           std::string("<DIR>  deeper"),
           "Will be transfered with test mode off... upload with backup of '" + app_.Join("a_out/a1.txt") + "' to '" +
               SshdRemote("in/a1.txt") + "' doing backup in '" + app_.Join("a_sent/a1.txt") + "'",
           "Will be transfered with test mode off... download of '" + SshdRemote("out/ra.txt") + "' to '" +
               app_.Join("a_in/ra.txt") + "'",
       }) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
}

TEST_F(StartRunTest, BatchRunsItsLinesOnly) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a dry run lists the SFTP account's folders from \"/\", this machine's, which only root "
                    "may read all of";
  }
  fs::create_directories(app_.Join("x"));
  fs::create_directories(app_.Join("got"));
  // The backup folder of a line is made as a send folder's is.
  for (const char* name : {"p1", "p2", "p3"}) WriteFile(app_.Join(std::string("x/") + name + ".txt"), name);
  WriteFile(SshdRemote("out/g1.txt"), "g1");
  WriteFile(SshdRemote("out/g2.txt"), "g2");
  WriteFile(app_.Join("a_out/listed.txt"), "not in the batch");
  const std::string in = SshdRemote("in"), out = SshdRemote("out");
  WriteFile(app_.Join("batch.txt"),
            "# uploads\n"
            "A put $Path/x/p1.txt " + in + "/p1.txt\n"
            "A putdelete $Path/x/p2.txt " + in + "/p2.txt $Path/bk\n"
            "A PUTDELETE $Path/x/p3.txt " + in + "/p3.txt\n"
            "\n"
            "A get " + out + "/g1.txt $Path/got/g1.txt\n"
            "A getdelete " + out + "/g2.txt '$Path/got/g2.txt'\n");

  // A dry run of the batch moves nothing either.
  RunResult r = Start({"-test", "-batch", app_.Join("batch.txt")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Exists(in + "/p1.txt"));
  EXPECT_FALSE(Exists(app_.Join("got/g1.txt")));
  EXPECT_TRUE(Exists(out + "/g2.txt"));

  // -daemon and -mailbox (even an unknown name) do not count with a batch.
  r = Start({"-batch", app_.Join("batch.txt"), "-daemon", "-mailbox", "Nope"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* name : {"p1", "p2", "p3"}) EXPECT_EQ(ReadFile(in + "/" + name + ".txt"), name);
  EXPECT_TRUE(Exists(app_.Join("x/p1.txt")));
  EXPECT_FALSE(Exists(app_.Join("x/p2.txt")));
  EXPECT_EQ(ReadFile(app_.Join("bk/p2.txt")), "p2");
  EXPECT_FALSE(Exists(app_.Join("x/p3.txt")));  // putdelete without a backup
  EXPECT_EQ(ReadFile(app_.Join("got/g1.txt")), "g1");
  EXPECT_EQ(ReadFile(app_.Join("got/g2.txt")), "g2");
  EXPECT_TRUE(Exists(out + "/g1.txt"));
  EXPECT_FALSE(Exists(out + "/g2.txt"));
  EXPECT_TRUE(Exists(app_.Join("a_out/listed.txt")));  // no folder was listed
  EXPECT_FALSE(Exists(in + "/listed.txt"));

  // A line whose file is missing fails alone and sets the status.
  WriteFile(app_.Join("x/p4.txt"), "p4");
  WriteFile(app_.Join("batch2.txt"), "A put $Path/x/missing.txt " + in + "/m.txt\nA put $Path/x/p4.txt " + in +
                                         "/p4.txt\n");
  r = Start({"-batch", app_.Join("batch2.txt")});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(ReadFile(in + "/p4.txt"), "p4");
  EXPECT_NE(Logs().find("Unable to open file {" + app_.Join("x/missing.txt") + "}"), std::string::npos);
}

// A batch for a mailbox that cannot run (disabled, without folders, with
// only disabled folders) moves nothing, says why in an error line and ends
// with status 1.
TEST_F(StartRunTest, BatchForAMailboxThatCannotRunFails) {
  const json a = config_["mailboxes"]["A"];
  json disabled = a, no_folder = a, disabled_folders = a;
  disabled["disabled"] = true;
  no_folder["send_folders"] = json::array();
  no_folder["receive_folders"] = json::array();
  disabled_folders["send_folders"][0]["disabled"] = true;
  disabled_folders["receive_folders"][0]["disabled"] = true;
  config_["mailboxes"]["Off"] = disabled;
  config_["mailboxes"]["Bare"] = no_folder;
  config_["mailboxes"]["Idle"] = disabled_folders;
  SaveConfig();
  WriteFile(app_.Join("x.txt"), "x");
  const std::string in = SshdRemote("in");
  for (const char* name : {"Off", "Bare", "Idle"}) {
    SCOPED_TRACE(name);
    fs::remove_all(app_.Join("Logs"));
    WriteFile(app_.Join("batch.txt"), std::string(name) + " put $Path/x.txt " + in + "/x.txt\n");

    RunResult r = Start({"-batch", app_.Join("batch.txt")});

    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(Logs().find("Mailbox {" + std::string(name) + "} is not able for execution"), std::string::npos)
        << Logs();
    EXPECT_FALSE(Exists(in + "/x.txt"));
  }
}

// As a service each finished run is queued again: with an interval of 0
// minutes a file put into the send folder after the first run goes out
// with a later run, without a restart.
TEST_F(StartRunTest, ServiceRunsTheMailboxAgainAndAgain) {
  config_["mailboxes"].erase("B");
  // Without its templates in the folder the configurator does not start
  // beside the service.
  SaveConfig();
  ASSERT_EQ(symlink(QOR_BINARY, app_.Join("qor").c_str()), 0);
  ChildProcess service;
  ASSERT_TRUE(service.Start({app_.Join("qor"), "start", "-daemon"}, peers_.Join("service.log")));

  // A file is done once it is in the backup folder: the upload ended
  // before. (The remote file exists from the start of its upload.)
  auto done = [&](const std::string& name) { return WaitUntil([&] { return Exists(app_.Join("a_sent/" + name)); }); };
  WriteFile(app_.Join("a_out/d1.txt"), "one");
  ASSERT_TRUE(done("d1.txt")) << ReadFile(peers_.Join("service.log"));
  WriteFile(app_.Join("a_out/d2.txt"), "two");
  ASSERT_TRUE(done("d2.txt")) << ReadFile(peers_.Join("service.log"));
  EXPECT_TRUE(service.Running());
  service.Stop();
  EXPECT_EQ(ReadFile(SshdRemote("in/d1.txt")), "one");
  EXPECT_EQ(ReadFile(SshdRemote("in/d2.txt")), "two");
}

// A stop signal to the service in the middle of an upload: an upload that
// can end within the grace ends and goes to its backup; one that cannot is
// cut and logged as failed; its file stays to be sent again. Either way the
// configurator's address file goes, and the status is 1: the service did
// not end by itself.
TEST_F(StartRunTest, ServiceStopsGracefullyOnSignal) {
  AsyncsshPeer slow(peers_.Join("slow"), AsyncsshMode::kSlowWrites, "bob", "s3cret");
  ASSERT_TRUE(slow.ok()) << slow.error();
  fs::create_directories(slow.root() + "/in");
  fs::create_directories(slow.root() + "/out");
  config_["mailboxes"].erase("A");
  config_["mailboxes"]["B"] = Mailbox(slow.port(), "bob", "s3cret", "$Path/b_out", "/in", "$Path/b_in", "/out");
  config_["http_config_address"] = "127.0.0.1";
  ASSERT_EQ(symlink(QOR_BINARY, app_.Join("qor").c_str()), 0);
  // The configurator beside the service needs its templates.
  fs::copy(std::string(QOR_SOURCE_DIR) + "/root", app_.Join("root"), fs::copy_options::recursive);
  const std::string cut_line = "Transfer interrupted: the program was stopped before the transfer ended";

  const struct {
    const char* what;
    int signal;
    size_t size;  // each 32 KiB write takes the server 0.1 s
    bool cut;
  } cases[] = {
      {"SIGINT, ends within the grace", SIGINT, 1 << 20, false},
      {"SIGTERM, longer than the grace", SIGTERM, 16 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string local = app_.Join("b_out/big.bin"), remote = slow.root() + "/in/big.bin";
    // The configurator on a port of the test's own; each attempt begins
    // with the same files.
    ServerProcess service(peers_.path(), "service", [&](int port) {
      fs::remove_all(app_.Join("Logs"));
      fs::remove(remote);
      fs::remove(app_.Join("b_sent/big.bin"));
      WriteFile(local, std::string(c.size, 'x'));
      config_["http_config_port"] = port;
      SaveConfig();
      return std::vector<std::string>{app_.Join("qor"), "start", "-daemon"};
    });
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(WaitUntil([&] {
      return Exists(remote) && Exists(app_.Join("configurator.url")) &&
             Logs().find("Starting sending of") != std::string::npos;
    })) << ReadFile(peers_.Join("service.log"));

    ASSERT_EQ(::kill(service.pid(), c.signal), 0);
    const int status = service.Wait();

    const std::string logs = Logs();
    EXPECT_FALSE(Exists(app_.Join("configurator.url")));
    EXPECT_EQ(status, 1) << logs;
    if (c.cut) {
      EXPECT_NE(logs.find("] [B] " + cut_line), std::string::npos) << logs;
      EXPECT_EQ(ReadFile(local).size(), c.size);
      EXPECT_FALSE(Exists(app_.Join("b_sent/big.bin")));
    } else {
      EXPECT_EQ(logs.find(cut_line), std::string::npos) << logs;
      EXPECT_EQ(fs::file_size(remote), c.size);
      EXPECT_EQ(ReadFile(app_.Join("b_sent/big.bin")).size(), c.size);
      EXPECT_FALSE(Exists(local));
    }
  }
}

}  // namespace
}  // namespace qor
