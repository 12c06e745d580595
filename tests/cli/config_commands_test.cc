// The configuration commands run as the built program in an application
// folder of their own: config, mailbox, sendfolder and receivefolder.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "crypto/crypt.h"
#include "support/attacked_folders.h"
#include "support/test_support.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::NamesIn;
using testing::ReadFile;
using testing::RunQor;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

// A configured client that has not finished its first-execution set-up:
// one mailbox with two send folders and one receive folder.
const char* const kFixture = R"({
  "version": "qor-0.0.1-old",
  "first_execution": true,
  "private_key": "$Path/a&b.key",
  "managers": 2,
  "transfer_agents": 2,
  "language": "en-US",
  "mailboxes": {
    "M1": {
      "address": "sftp.example",
      "port": 2222,
      "user": "u1",
      "connection_interval": 5,
      "sessions": 3,
      "protocol": "SFTP",
      "send_folders": [
        {"alias": "out", "local": "/out", "remote": "/in", "backup": "/bk", "regex": ["a"]},
        {"local": "/out2", "remote": "/in2"},
        {"local": "/out3", "remote": "/in3"}
      ],
      "receive_folders": [
        {"local": "/rin", "remote": "/rout", "endline": "linux", "regex": ["x"]}
      ]
    }
  }
}
)";

class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(ConfigPath(), kFixture); }

  std::string ConfigPath() const { return app_.Join("config.json"); }
  RunResult Run(const std::vector<std::string>& args) { return RunQor(app_.path(), args); }
  json Stored() const { return json::parse(ReadFile(ConfigPath())); }
  // Runs a command that must succeed silently and returns the saved file.
  json RunOk(const std::vector<std::string>& args) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "") << args[0];
    return Stored();
  }

  TempDir app_;
};

std::string DecryptStored(const json& value) {
  Result<std::string> clear = Decrypt(value.get<std::string>(), MachineKey());
  EXPECT_TRUE(clear.ok()) << clear.message();
  return clear.ok() ? *clear : "<undecryptable>";
}

// Every refusal prints its message (or, for a bad option, the option list)
// and ends before the save step, leaving the file byte for byte as it was.
TEST_F(ConfigCommandsTest, RefusalsLeaveTheFileUntouched) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
  };
  const std::vector<Case> cases = {
      // config: each check, in the order in which the options apply.
      {{"config", "-keeplogs", "-1"}, 1, "Days to keep log files invalid (valid: 0 or more)\n"},
      {{"config", "-managers", "0"}, 1, "Max managers process invalid (valid: 1 to 256)\n"},
      {{"config", "-agents", "-3"}, 1, "Max transfer agents invalid (valid: 1 to 256)\n"},
      {{"config", "-deepfolderlist", "-1"}, 1, "Deep of folders invalid (valid: 0 to 100)\n"},
      {{"config", "-configport", "70000"}, 1, "HTTP config listener port invalid (valid: 1 to 65535)\n"},
      {{"config", "-configport", "0"}, 1, "HTTP config listener port invalid (valid: 1 to 65535)\n"},
      {{"config", "-proxyport", "65536"}, 1, "Proxy server port invalid (valid: 1 to 65535)\n"},
      // Process numbers never go below 0 nor near the largest number,
      // where they would wrap round.
      {{"config", "-sequence", "-5"}, 1, "Transfer sequence invalid (valid: 0 to 999999999999999)\n"},
      {{"config", "-sequence", "9223372036854775807"}, 1,
       "Transfer sequence invalid (valid: 0 to 999999999999999)\n"},
      // Another proxy type would be stored as "http" and used as one.
      {{"config", "-proxytype", "socks"}, 1,
       "Proxy protocol type invalid (valid: http, the only type of proxy supported)\n"},
      // The table order decides, not the command-line order; valid options
      // before the refused one are not saved either.
      {{"config", "-sequence", "7", "-proxyport", "0", "-managers", "0"}, 1,
       "Max managers process invalid (valid: 1 to 256)\n"},
      {{"config", "-nosuch"}, 2, ""},
      {{"config", "-managers", "many"}, 2, ""},
      // Only options: a word left over, pasted with another dash or without
      // its dash, is refused with the usage and nothing is saved.
      {{"config", "anything"}, 2, ""},
      {{"config", "\u2013managers", "7"}, 2, ""},
      {{"config", "-managers", "7", "--", "-agents", "3"}, 2, ""},
      // mailbox
      {{"mailbox"}, 1, "Mailbox name not provided\n"},
      {{"mailbox", "-name", "", "-port", "1"}, 1, "Mailbox name not provided\n"},
      {{"mailbox", "-name", " \t"}, 1, "Mailbox name not provided\n"},
      {{"mailbox", "-name", "\xC2\xA0\xEF\xBB\xBF"}, 1, "Mailbox name not provided\n"},
      // A name that "start -mailbox" would split, or that a message could
      // not show as typed.
      {{"mailbox", "-name", "A;B"}, 1,
       "Mailbox name {A;B} invalid: it holds \";\", which separates the names that \"start -mailbox\" takes "
       "(valid: 1 to 64 characters, without ; and control characters)\n"},
      {{"mailbox", "-name", "A\nB"}, 1,
       "Mailbox name {A\\nB} invalid: it holds a control character (valid: 1 to 64 characters, without ; and "
       "control characters)\n"},
      {{"mailbox", "-name", std::string(65, 'N')}, 1,
       "Mailbox name {" + std::string(65, 'N') + "} invalid: it is longer than 64 characters (valid: 1 to 64 "
       "characters, without ; and control characters)\n"},
      {{"mailbox", "-name", "M1", "-address", ""}, 1, "Address not provided\n"},
      {{"mailbox", "-name", "N", "-port", "-1"}, 1, "Port invalid (valid: 1 to 65535)\n"},
      {{"mailbox", "-name", "M1", "-port", "65536"}, 1, "Port invalid (valid: 1 to 65535)\n"},
      {{"mailbox", "-name", "M1", "-port", "0"}, 1, "Port invalid (valid: 1 to 65535)\n"},
      {{"mailbox", "-name", "N", "-user", ""}, 1, "User not provided\n"},
      {{"mailbox", "-name", "N", "-user", "u\x7F"}, 1,
       "User {u\\x7F} invalid: it holds a control character (valid: 1 to 255 characters, without control "
       "characters)\n"},
      {{"mailbox", "-name", "N", "-sessions", "0", "-interval", "0"}, 1,
       "Connection interval invalid (valid: 1 to 525600)\n"},
      {{"mailbox", "-name", "N", "-sessions", "-1"}, 1, "Max transfer sessions invalid (valid: 1 to 64)\n"},
      {{"mailbox", "-name", "N", "-protocol", "ftp"}, 1, "Connection protocol invalid (valid: SFTP or HTTP)\n"},
      {{"mailbox", "-name", "M1", "-protocol", "ftp"}, 1, "Connection protocol invalid (valid: SFTP or HTTP)\n"},
      // A boolean's value after a blank is no value: the options after it
      // are not dropped, the run is refused.
      {{"mailbox", "-name", "M1", "-disable", "false", "-interval", "5"}, 2, ""},
      // sendfolder
      {{"sendfolder", "-local", "/out", "-remote", "/in"}, 1, "Mailbox name not provided\n"},
      {{"sendfolder", "-mailbox", "M1", "-remote", "/in"}, 1, "Local folder not provided\n"},
      {{"sendfolder", "-mailbox", "M1", "-local", "/out", "-delete"}, 1, "Remote folder not provided\n"},
      // Mailbox names are exact; Fatalf adds its own line feed after "\n".
      {{"sendfolder", "-mailbox", "m1", "-local", "/out", "-remote", "/in"}, 1, "Mailbox {m1} not found\n\n"},
      // What cannot be seen is shown escaped: here a byte-order mark (one
      // around the name would be trimmed).
      {{"sendfolder", "-mailbox", "M\xEF\xBB\xBF" "1", "-local", "/out", "-remote", "/in"}, 1,
       "Mailbox {M\\uFEFF1} not found\n\n"},
      {{"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-backupdays", "-1"}, 1,
       "Days to keep files in backup folder invalid (valid: 0 or more)\n"},
      {{"sendfolder", "-mailbox", "M1", "-local", "/new", "-remote", "/in", "-backupdays", "-1"}, 1,
       "Days to keep files in backup folder invalid (valid: 0 or more)\n"},
      // A pattern that does not compile would fail the folder at each run.
      {{"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-addregex", "("}, 1,
       "Regular expression {(} invalid: missing ): (\n"},
      {{"receivefolder", "-mailbox", "M1", "-local", "/new", "-remote", "/in", "-addregex", "a[z-a]"}, 1,
       "Regular expression {a[z-a]} invalid: invalid character class range: z-a\n"},
      // Too long for the system: every run would fail on it.
      {{"sendfolder", "-mailbox", "M1", "-local", "/" + std::string(300, 'n'), "-remote", "/in"}, 1,
       "Folder {/" + std::string(300, 'n') + "} invalid: its element starting {" + std::string(32, 'n') +
           "} has 300 bytes, the system takes at most 255 for a name\n"},
      // Without -backup the backup folder is the local folder and "Backup":
      // 251 bytes plus 6.
      {{"sendfolder", "-mailbox", "M1", "-local", "/" + std::string(251, 'n'), "-remote", "/in"}, 1,
       "Folder {/" + std::string(251, 'n') + "Backup} invalid: its element starting {" + std::string(32, 'n') +
           "} has 257 bytes, the system takes at most 255 for a name\n"},
      {{"receivefolder", "-mailbox", "M1", "-local", std::string(4096, 'p'), "-remote", "/in"}, 1,
       "Folder {" + std::string(4096, 'p') + "} invalid: it has 4096 bytes, the system takes at most 4095 for a "
       "path\n"},
      {{"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "backup", "/b"}, 2, ""},
      // Deleting a pair the mailbox lacks creates nothing; a trailing "/"
      // makes another pair.
      {{"sendfolder", "-mailbox", "M1", "-local", "/out/", "-remote", "/in", "-delete"}, 1,
       "Send folder not found\n"},
      {{"sendfolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout", "-delete", "-alias", "x"}, 1,
       "Send folder not found\n"},
      // A new folder that names the folders of another one, written another
      // way, would send each file twice.
      {{"sendfolder", "-mailbox", "M1", "-local", "/out/", "-remote", "/in/", "-alias", "again"}, 1,
       "Mailbox {M1} already has a send folder with local folder {/out} and remote folder {/in}\n"},
      // receivefolder
      {{"receivefolder", "-local", "/rin", "-remote", "/rout"}, 1, "Mailbox name not provided\n"},
      {{"receivefolder", "-mailbox", "M1", "-local", "", "-remote", "/rout"}, 1, "Local folder not provided\n"},
      {{"receivefolder", "-mailbox", "M1", "-local", "/rin"}, 1, "Remote folder not provided\n"},
      {{"receivefolder", "-mailbox", "M2", "-local", "/rin", "-remote", "/rout"}, 1,
       "Mailbox {M2} not found\n\n"},
      {{"receivefolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-delete"}, 1,
       "Receive folder not found\n"},
      {{"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout", "-remove=maybe"}, 2, ""},
      {{"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout", "-remove", "false"}, 2, ""},
      // Only the conversions the runs know; "mac" was stored as none.
      {{"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout", "-endline", "mac"}, 1,
       "End-of-line conversion {mac} invalid (valid: windows, linux, or \"\" for none)\n"},
      {{"receivefolder", "-mailbox", "M1", "-local", "/./rin", "-remote", "//rout"}, 1,
       "Mailbox {M1} already has a receive folder with local folder {/rin} and remote folder {/rout}\n"},
  };
  const std::string before = ReadFile(ConfigPath());
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("Usage of " + c.args[0] + ":\n"), std::string::npos) << shown;
    }
    EXPECT_EQ(ReadFile(ConfigPath()), before) << shown;
  }
}

// A local, backup, logs, temporary or keys folder that another account
// could make lead elsewhere is refused, with the reason, before the save
// step; so is a file in the place of one of the program's own folders.
TEST_F(ConfigCommandsTest, FolderPathsAnotherAccountControlsAreRefused) {
  testing::AttackedFolders attacked;
  if (!attacked.ok()) GTEST_SKIP() << "needs root and the account nobody";
  const std::string before = ReadFile(ConfigPath());
  for (const testing::AttackedFolder& c : attacked.cases()) {
    const std::vector<std::string> runs[] = {
        {"sendfolder", "-mailbox", "M1", "-local", c.path, "-remote", "/new"},
        {"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-backup", c.path},
        {"receivefolder", "-mailbox", "M1", "-local", c.path, "-remote", "/new"},
        {"config", "-logs", c.path},
        {"config", "-managers", "4", "-temp", c.path},
        {"config", "-keys", c.path},
    };
    for (const auto& args : runs) {
      RunResult r = Run(args);
      EXPECT_EQ(r.status, 1) << c.what << ", " << args[0];
      EXPECT_EQ(r.out, "folder {" + c.path + "} is refused: " + c.reason + "\n") << c.what << ", " << args[0];
    }
    EXPECT_FALSE(testing::Exists(c.landed)) << c.what;
  }
  WriteFile(app_.Join("file"), "");
  for (const char* option : {"-logs", "-temp", "-keys"}) {
    RunResult r = Run({"config", option, "$Path/file"});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.out, "provided folder {$Path/file} is not a folder\n") << option;
  }
  EXPECT_EQ(ReadFile(ConfigPath()), before);
}

// A backup folder that the runs could not make, the default one
// (the local folder followed by "Backup") included, is refused with the
// reason before anything is saved: every run would otherwise end with an
// error though no transfer failed.
TEST_F(ConfigCommandsTest, BackupFolderThatCannotBeMadeIsRefused) {
  TempDir dir;
  WriteFile(dir.Join("outBackup"), "a file where the folder would go");
  const std::string before = ReadFile(ConfigPath());
  const std::string default_note =
      " (without -backup, the backup folder is the local folder followed by \"Backup\"; give -backup FOLDER for "
      "another one, or -backup \"\" for none)\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-local", dir.Join("out"), "-remote", "/new"},
       "Backup folder refused: provided folder {" + dir.Join("outBackup") + "} is not a folder" + default_note},
      {{"-local", "/out", "-remote", "/in", "-backup", dir.Join("outBackup/sent")},
       "Backup folder refused: unable to create folder {" + dir.Join("outBackup/sent") + "}. Error: mkdir " +
           dir.Join("outBackup/sent") + ": Not a directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"sendfolder", "-mailbox", "M1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // A folder that the account may not write into (here immutable) cannot
  // take the backup folder either.
  ASSERT_EQ(mkdir(dir.Join("locked").c_str(), 0755), 0);
  testing::ScopedInodeFlag immutable(dir.Join("locked"), FS_IMMUTABLE_FL);
  if (immutable.ok()) {
    RunResult r = Run({"sendfolder", "-mailbox", "M1", "-local", dir.Join("locked/out"), "-remote", "/new",
                       "-backup", dir.Join("locked/sent")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Backup folder refused: unable to create folder {" + dir.Join("locked/sent") +
                         "}. Error: " + dir.Join("locked") + ": Operation not permitted\n");
  }
  EXPECT_EQ(ReadFile(ConfigPath()), before);
  EXPECT_FALSE(testing::Exists(dir.Join("out")));

  // -backup "" has none; a folder that can be made is taken, and not made.
  json c = RunOk({"sendfolder", "-mailbox", "M1", "-local", dir.Join("out"), "-remote", "/new", "-backup", ""});
  EXPECT_FALSE(c["mailboxes"]["M1"]["send_folders"][3].contains("backup"));
  c = RunOk({"sendfolder", "-mailbox", "M1", "-local", dir.Join("out2"), "-remote", "/new"});
  EXPECT_EQ(c["mailboxes"]["M1"]["send_folders"][4]["backup"], dir.Join("out2Backup"));
  EXPECT_FALSE(testing::Exists(dir.Join("out2Backup")));
}

TEST_F(ConfigCommandsTest, HelpPrintsTheOptionList) {
  struct Case {
    std::string command;
    std::string entry;  // one entry of the list, exactly
  };
  const std::vector<Case> cases = {
      {"config", "  -managers int\n    \tmax mailbox managers process (default 10)\n"},
      {"mailbox", "  -protocol string\n    \tconnection protocol (default \"SFTP\")\n"},
      // A boolean shows how it is turned off; a password how it is kept
      // off the command line.
      {"mailbox", "  -disable\n    \tdisable mailbox transfers; -disable=false turns it off\n"},
      {"mailbox", "  -pwd string\n    \tserver user password; \"-\" reads it from standard input\n"},
      {"sendfolder", "  -backupdays int\n    \tdays to keep files in backup folder\n"},
      {"receivefolder", "  -endline string\n    \tend-of-line conversion for text file (windows or linux)\n"},
  };
  const std::string before = ReadFile(ConfigPath());
  for (const Case& c : cases) {
    RunResult r = Run({c.command, "-h"});
    EXPECT_EQ(r.status, 0) << c.command;
    EXPECT_EQ(r.err.rfind("Usage of " + c.command + ":\n", 0), 0u) << c.command << r.err;
    EXPECT_NE(r.err.find(c.entry), std::string::npos) << c.command << r.err;
  }
  EXPECT_EQ(ReadFile(ConfigPath()), before);
}

TEST_F(ConfigCommandsTest, ConfigWithoutArgumentsPrintsTheConfigurationInMemory) {
  ASSERT_EQ(Run({"config", "-pwd", "key secret", "-proxypassword", "proxy secret"}).status, 0);
  // Put back first execution and an old version to see that printing
  // neither refreshes nor clears them.
  json file = Stored();
  file["first_execution"] = true;
  file["version"] = "qor-0.0.1-old";
  WriteFile(ConfigPath(), file.dump(2) + "\n");
  const std::string before = ReadFile(ConfigPath());

  RunResult r = Run({"config"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(ConfigPath()), before);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_NE(r.out.substr(r.out.size() - 2), "\n\n");
  EXPECT_EQ(r.out.rfind("{\n  \"version\": \"qor-0.0.1-old\",\n  \"first_execution\": true,\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"private_key\": \"$Path/a\\u0026b.key\""), std::string::npos);
  // Passwords appear only in their stored, encrypted form.
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  json shown = json::parse(r.out);
  EXPECT_EQ(DecryptStored(shown["private_key_password"]), "key secret");
  EXPECT_EQ(DecryptStored(shown["proxy_password"]), "proxy secret");
  // Start-up fills missing settings in memory; the print shows them.
  EXPECT_EQ(shown["logs_folder"], "$Path/Logs");
  EXPECT_EQ(shown["http_config_port"], 9010);
  EXPECT_EQ(shown["mailboxes"]["M1"]["port"], 2222);
}

TEST_F(ConfigCommandsTest, ConfigAppliesTheGivenOptions) {
  json c = RunOk({"config", "-key", "/k/id_rsa", "-pwd", "", "-authorized", "/k/known", "-sequence", "5",
                  "-logs", "", "-keeplogs", "0", "-managers", "4", "-agents", "8", "-deepfolderlist", "0",
                  "-configaddress", "127.0.0.1", "-configport", "65535", "-proxyaddress", "proxy.example",
                  "-proxyport", "3128", "-proxytls", "-proxytype", "HTTP", "-proxyuser", "pu",
                  "-proxypassword", "pp", "-keys", "/keys", "-temp", "/tmp/q"});
  EXPECT_FALSE(c.contains("first_execution"));
  EXPECT_EQ(c["version"].get<std::string>().rfind("qor-", 0), 0u);
  EXPECT_NE(c["version"], "qor-0.0.1-old");
  EXPECT_EQ(c["private_key"], "/k/id_rsa");
  // An empty password is stored as the encryption of the empty text.
  EXPECT_EQ(c["private_key_password"].get<std::string>().size(), 40u);
  EXPECT_EQ(DecryptStored(c["private_key_password"]), "");
  EXPECT_EQ(c["authorized_keys"], "/k/known");
  EXPECT_EQ(c["transfer_sequence"], 5);
  EXPECT_EQ(c["logs_folder"], "$Path/Logs");  // empty changes nothing
  EXPECT_FALSE(c.contains("remove_logs_after"));
  EXPECT_EQ(c["managers"], 4);
  EXPECT_EQ(c["transfer_agents"], 8);
  EXPECT_FALSE(c.contains("deep_folder_list"));
  EXPECT_EQ(c["http_config_address"], "127.0.0.1");
  EXPECT_EQ(c["http_config_port"], 65535);
  EXPECT_EQ(c["proxy_address"], "proxy.example");
  EXPECT_EQ(c["proxy_port"], 3128);
  EXPECT_EQ(c["proxy_tls_enabled"], true);
  EXPECT_EQ(c["proxy_type"], "http");
  EXPECT_EQ(c["proxy_user"], "pu");
  EXPECT_EQ(DecryptStored(c["proxy_password"]), "pp");
  EXPECT_EQ(c["keys_folder"], "/keys");
  EXPECT_EQ(c["temporary_folder"], "/tmp/q");
  EXPECT_EQ(c["mailboxes"]["M1"]["send_folders"].size(), 3u);

  // Options not given keep their values; empty folders change nothing, an
  // empty address turns the proxy off.
  c = RunOk({"config", "-keys", "", "-temp", "", "-proxyaddress", "", "-proxytls=false"});
  EXPECT_EQ(c["keys_folder"], "/keys");
  EXPECT_EQ(c["temporary_folder"], "/tmp/q");
  EXPECT_FALSE(c.contains("proxy_address"));
  EXPECT_FALSE(c.contains("proxy_tls_enabled"));
  EXPECT_EQ(c["proxy_port"], 3128);
  EXPECT_EQ(c["managers"], 4);
  EXPECT_EQ(c["transfer_sequence"], 5);

  // The bounds of the sequence are taken.
  EXPECT_EQ(RunOk({"config", "-sequence", "999999999999999"})["transfer_sequence"], 999999999999999);
  EXPECT_FALSE(RunOk({"config", "-sequence", "0"}).contains("transfer_sequence"));
}

// A name is made as it is looked up, without the blanks around it, so a
// mailbox made with blanks runs by the name it was made with.
TEST_F(ConfigCommandsTest, MailboxNamesAreTrimmedWhenMade) {
  json c = RunOk({"mailbox", "-name", " Pad\t", "-address", "127.0.0.1", "-disable"});
  ASSERT_TRUE(c["mailboxes"].contains("Pad")) << c.dump();
  EXPECT_FALSE(c["mailboxes"].contains(" Pad\t"));
  c = RunOk({"sendfolder", "-mailbox", " Pad ", "-local", "/o", "-remote", "/i"});
  EXPECT_EQ(c["mailboxes"]["Pad"]["send_folders"][0]["local"], "/o");
  // Disabled, so it only says why it does not run: it was found.
  RunResult r = Run({"start", "-mailbox", " Pad "});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\tWarning\tMailbox {Pad} is not able for execution\n"), std::string::npos) << r.out;

  // No-break spaces and byte-order marks around a name are blanks too;
  // inside a name, messages show them escaped.
  c = RunOk({"mailbox", "-name", "\xC2\xA0My\xC2\xA0" "Box\xEF\xBB\xBF", "-disable"});
  ASSERT_TRUE(c["mailboxes"].contains("My\xC2\xA0" "Box")) << c.dump();
  r = Run({"start", "-mailbox", "My\xC2\xA0" "Box\xC2\xA0"});
  EXPECT_NE(r.out.find("\tWarning\tMailbox {My\\u00A0Box} is not able for execution\n"), std::string::npos) << r.out;
}

TEST_F(ConfigCommandsTest, MailboxCreateAndChange) {
  // A new mailbox takes the defaults of the options not given.
  json m = RunOk({"mailbox", "-name", "N"})["mailboxes"]["N"];
  EXPECT_EQ(m, json::parse(R"({"port": 22, "connection_interval": 10, "sessions": 4, "protocol": "SFTP"})"));

  m = RunOk({"mailbox", "-name", "P", "-address", "h", "-port", "1", "-user", "u", "-pwd", "s3", "-secure",
             "-keyauth", "-pwdauth", "-interval", "1", "-sessions", "2", "-protocol", "http", "-disable",
             "-useproxy"})["mailboxes"]["P"];
  EXPECT_EQ(DecryptStored(m["password"]), "s3");
  m.erase("password");
  EXPECT_EQ(m, json::parse(R"({"address": "h", "port": 1, "user": "u", "validate_host_key": true,
      "password_authentication": true, "publickey_authentication": true, "disabled": true,
      "connection_by_proxy": true, "connection_interval": 1, "sessions": 2, "protocol": "HTTP"})"));

  // An existing mailbox changes only in the options given.
  json before = Stored()["mailboxes"]["M1"];
  json c = RunOk({"mailbox", "-name", "M1"});
  EXPECT_EQ(c["mailboxes"]["M1"], before);
  c = RunOk({"mailbox", "-name", "M1", "-pwd", "old", "-sessions", "6", "-protocol", "Http"});
  EXPECT_EQ(DecryptStored(c["mailboxes"]["M1"]["password"]), "old");
  EXPECT_EQ(c["mailboxes"]["M1"]["sessions"], 6);
  EXPECT_EQ(c["mailboxes"]["M1"]["protocol"], "HTTP");
  EXPECT_EQ(c["mailboxes"]["M1"]["port"], 2222);
  // The highest port is taken (65536 is refused).
  c = RunOk({"mailbox", "-name", "M1", "-port", "65535"});
  EXPECT_EQ(c["mailboxes"]["M1"]["port"], 65535);
  // An empty password clears it.
  c = RunOk({"mailbox", "-name", "M1", "-pwd", ""});
  EXPECT_FALSE(c["mailboxes"]["M1"].contains("password"));
  EXPECT_EQ(c["mailboxes"]["M1"]["user"], "u1");
  EXPECT_EQ(c["mailboxes"]["M1"]["send_folders"].size(), 3u);
}

// Every configuration command that reaches its save clears first
// execution, also when it changes nothing else.
TEST_F(ConfigCommandsTest, EverySavingCommandClearsFirstExecution) {
  const std::vector<std::vector<std::string>> runs = {
      {"config", "-sequence", "0"},
      {"mailbox", "-name", "M1"},
      {"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-removeregex", "zzz"},
      {"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout"},
  };
  for (const auto& args : runs) {
    WriteFile(ConfigPath(), kFixture);
    json before = Stored()["mailboxes"];
    json c = RunOk(args);
    EXPECT_FALSE(c.contains("first_execution")) << args[0];
    EXPECT_EQ(c["mailboxes"], before) << args[0];
  }
}

TEST_F(ConfigCommandsTest, SendFolderCreateChangeDelete) {
  auto folders = [](const json& c) { return c["mailboxes"]["M1"]["send_folders"]; };
  // A new folder: the backup folder defaults to the local text plus
  // "Backup"; removeregex is ignored.
  json c = RunOk({"sendfolder", "-mailbox", "M1", "-local", "/data/out", "-remote", "/in", "-addregex", "\\.txt$",
                  "-removeregex", "\\.txt$", "-runsync", "cp <file> /x"});
  ASSERT_EQ(folders(c).size(), 4u);
  EXPECT_EQ(folders(c)[3], json::parse(R"({"local": "/data/out", "remote": "/in", "backup": "/data/outBackup",
      "run_sync_after_transfer": "cp <file> /x", "regex": ["\\.txt$"]})"));
  c = RunOk({"sendfolder", "-mailbox", "M1", "-local", "/data/other/", "-remote", "/in", "-backupdays", "3",
             "-disable", "-disablelisting", "-alias", "A"});
  ASSERT_EQ(folders(c).size(), 5u);
  EXPECT_EQ(folders(c)[4], json::parse(R"({"alias": "A", "local": "/data/other/", "remote": "/in",
      "backup": "/data/other/Backup", "remove_backup_files_after": 3, "disabled": true,
      "disabled_listing": true})"));
  c = RunOk({"sendfolder", "-mailbox", "M1", "-local", "/e", "-remote", "/in", "-backup", ""});
  EXPECT_FALSE(folders(c)[5].contains("backup"));

  // Change: only the options given; a pattern already there is not added
  // twice; add then remove of the same new pattern leaves none.
  c = RunOk({"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-addregex", "a", "-backup",
             "/bk2", "-runasync", "echo"});
  EXPECT_EQ(folders(c)[0], json::parse(R"({"alias": "out", "local": "/out", "remote": "/in", "backup": "/bk2",
      "run_async_after_transfer": "echo", "regex": ["a"]})"));
  c = RunOk({"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-addregex", "b", "-removeregex",
             "b"});
  EXPECT_EQ(folders(c)[0]["regex"], json::parse(R"(["a"])"));
  c = RunOk({"sendfolder", "-mailbox", "M1", "-local", "/out", "-remote", "/in", "-addregex", "b", "-removeregex",
             "a", "-alias", ""});
  EXPECT_EQ(folders(c)[0]["regex"], json::parse(R"(["b"])"));
  EXPECT_FALSE(folders(c)[0].contains("alias"));

  // Delete keeps the order of the others; -backupdays is not checked then.
  c = RunOk({"sendfolder", "-mailbox", "M1", "-local", "/out2", "-remote", "/in2", "-delete", "-backupdays", "-1"});
  ASSERT_EQ(folders(c).size(), 5u);
  std::vector<std::string> locals;
  for (const auto& f : folders(c)) locals.push_back(f["local"]);
  EXPECT_EQ(locals, (std::vector<std::string>{"/out", "/out3", "/data/out", "/data/other/", "/e"}));
  EXPECT_EQ(c["mailboxes"]["M1"]["receive_folders"].size(), 1u);
}

TEST_F(ConfigCommandsTest, ReceiveFolderCreateChangeDelete) {
  auto folders = [](const json& c) { return c["mailboxes"]["M1"]["receive_folders"]; };
  json c = RunOk({"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/other", "-endline", "WINDOWS",
                  "-remove", "-addregex", "r"});
  ASSERT_EQ(folders(c).size(), 2u);
  EXPECT_EQ(folders(c)[1], json::parse(R"({"local": "/rin", "remote": "/other", "endline": "windows",
      "remove_after_copy": true, "regex": ["r"]})"));

  // endline: not given keeps the value; the empty value means no
  // conversion.
  struct Case {
    std::vector<std::string> extra;
    const char* endline;  // nullptr: not stored
  };
  const std::vector<Case> cases = {
      {{"-alias", "R"}, "linux"},
      {{"-endline", "Linux"}, "linux"},
      {{"-endline", "windows"}, "windows"},
      {{"-endline", ""}, nullptr},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout"};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    json f = folders(RunOk(args))[0];
    if (k.endline)
      EXPECT_EQ(f["endline"], k.endline) << k.extra[0] << " " << k.extra[1];
    else
      EXPECT_FALSE(f.contains("endline")) << k.extra[0] << " " << k.extra[1];
  }
  c = RunOk({"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout", "-disable", "-runsync", "s",
             "-addregex", "x", "-removeregex", "nope"});
  EXPECT_EQ(folders(c)[0], json::parse(R"({"alias": "R", "local": "/rin", "remote": "/rout", "disabled": true,
      "run_sync_after_transfer": "s", "regex": ["x"]})"));

  c = RunOk({"receivefolder", "-mailbox", "M1", "-local", "/rin", "-remote", "/rout", "-delete"});
  ASSERT_EQ(folders(c).size(), 1u);
  EXPECT_EQ(folders(c)[0]["remote"], "/other");
  EXPECT_EQ(c["mailboxes"]["M1"]["send_folders"].size(), 3u);
}


// The settings that size the program have upper bounds: larger values are
// refused, the bounds themselves are taken.
TEST_F(ConfigCommandsTest, SizingSettingsAboveTheirLimitsAreRefused) {
  const std::string before = ReadFile(ConfigPath());
  const struct {
    std::vector<std::string> args;
    std::string out;
  } refused[] = {
      {{"config", "-managers", std::to_string(kMaxManagers + 1)}, "Max managers process invalid (valid: 1 to 256)\n"},
      {{"config", "-agents", "100000000"}, "Max transfer agents invalid (valid: 1 to 256)\n"},
      {{"config", "-deepfolderlist", "100000"}, "Deep of folders invalid (valid: 0 to 100)\n"},
      {{"mailbox", "-name", "M1", "-sessions", std::to_string(kMaxSessions + 1)},
       "Max transfer sessions invalid (valid: 1 to 64)\n"},
      {{"mailbox", "-name", "N", "-sessions", "9223372036854775807"}, "Max transfer sessions invalid (valid: 1 to 64)\n"},
      // A start would wait until the 23rd century.
      {{"mailbox", "-name", "M1", "-interval", "99999999999"}, "Connection interval invalid (valid: 1 to 525600)\n"},
      {{"mailbox", "-name", "N", "-interval", std::to_string(kMaxConnectionInterval + 1)},
       "Connection interval invalid (valid: 1 to 525600)\n"},
  };
  for (const auto& c : refused) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(ReadFile(ConfigPath()), before) << c.out;
  }
  json stored = RunOk({"config", "-managers", std::to_string(kMaxManagers), "-agents",
                       std::to_string(kMaxTransferAgents), "-deepfolderlist", std::to_string(kMaxDeepFolderList)});
  EXPECT_EQ(stored["managers"], kMaxManagers);
  EXPECT_EQ(stored["transfer_agents"], kMaxTransferAgents);
  EXPECT_EQ(stored["deep_folder_list"], kMaxDeepFolderList);
  stored = RunOk({"mailbox", "-name", "M1", "-sessions", std::to_string(kMaxSessions), "-interval",
                  std::to_string(kMaxConnectionInterval)});
  EXPECT_EQ(stored["mailboxes"]["M1"]["sessions"], kMaxSessions);
  EXPECT_EQ(stored["mailboxes"]["M1"]["connection_interval"], kMaxConnectionInterval);
}

// A file that already holds values too large to run with still starts:
// they are lowered with a warning, in memory, so that "config" can repair
// the file.
TEST_F(ConfigCommandsTest, OverLimitFileStartsAndIsRepaired) {
  json over = json::parse(kFixture);
  over["managers"] = 200000;
  over["transfer_agents"] = 100000000;
  over["transfer_records"] = INT64_MAX;
  over["deep_folder_list"] = 100000;
  over["mailboxes"]["M1"]["sessions"] = 1000000;
  over["mailboxes"]["M1"]["connection_interval"] = 99999999999;
  // The sequence that a run would have wrapped round to 0.
  over["transfer_sequence"] = INT64_MAX;
  const std::string text = over.dump(2);
  WriteFile(ConfigPath(), text);

  RunResult r = Run({"version"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // On the console and in the log file alike.
  const auto logs = NamesIn(app_.Join("Logs"));
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFile(app_.Join("Logs/" + logs[0]));
  for (const char* warning :
       {"\tWarning\tSetting {managers}: 200000 is above the limit, 256 is used\n",
        "\tWarning\tSetting {transfer_agents}: 100000000 is above the limit, 256 is used\n",
        "\tWarning\tSetting {transfer_records}: 9223372036854775807 is above the limit, 100000 is used\n",
        "\tWarning\tSetting {deep_folder_list}: 100000 is above the limit, 100 is used\n",
        "\tWarning\tSetting {sessions} of mailbox {M1}: 1000000 is above the limit, 64 is used\n",
        "\tWarning\tSetting {connection_interval} of mailbox {M1}: 99999999999 is above the limit, 525600 is used\n",
        "\tWarning\tSetting {transfer_sequence}: 9223372036854775807 is above the limit, 999999999999999 is "
        "used\n"}) {
    EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
    EXPECT_NE(log.find(warning), std::string::npos) << log;
  }
  // What "version" was asked for comes first.
  EXPECT_EQ(r.out.rfind("qor-", 0), 0u) << r.out;
  EXPECT_EQ(ReadFile(ConfigPath()), text);  // start-up writes nothing

  r = Run({"config", "-managers", "10"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  json stored = Stored();
  EXPECT_EQ(stored["managers"], 10);
  EXPECT_EQ(stored["transfer_agents"], kMaxTransferAgents);
  EXPECT_EQ(stored["transfer_records"], kMaxTransferRecords);
  EXPECT_EQ(stored["deep_folder_list"], kMaxDeepFolderList);
  EXPECT_EQ(stored["mailboxes"]["M1"]["sessions"], kMaxSessions);
  EXPECT_EQ(stored["mailboxes"]["M1"]["connection_interval"], kMaxConnectionInterval);
  EXPECT_EQ(stored["transfer_sequence"], kMaxTransferSequence);
  r = Run({"version"});
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;

  // A negative sequence, which the command once stored, counts from 0.
  stored["transfer_sequence"] = -5;
  WriteFile(ConfigPath(), stored.dump(2));
  r = Run({"config", "-managers", "9"});
  EXPECT_NE(r.out.find("\tWarning\tSetting {transfer_sequence}: -5 is below the limit, 0 is used\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(Stored().contains("transfer_sequence"));
}

}  // namespace
}  // namespace qor
