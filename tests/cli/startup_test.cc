// Start-up and dispatch, observed by running the built qor in a temporary
// application folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/startup.h"
#include "core/build_info.h"
#include "core/config.h"
#include "crypto/crypt.h"
#include "support/application.h"
#include "support/peers.h"
#include "support/attacked_folders.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunQor;
using testing::RunQorWithEnv;
using testing::TempDir;
using testing::WriteFile;

std::string ClientNameLine() {
  return std::string("qor-") + kProgramVersion + "-" + kBuildArch + "-" + kBuildOS + "\n";
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every file under root whose name starts with "log.", at any depth.
std::vector<std::string> LogFiles(const std::string& root) {
  std::vector<std::string> found;
  DIR* dir = opendir(root.c_str());
  if (!dir) return found;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = root + "/" + name;
    if (IsFolder(path)) {
      for (auto& f : LogFiles(path)) found.push_back(f);
    } else if (name.rfind("log.", 0) == 0) {
      found.push_back(path);
    }
  }
  closedir(dir);
  return found;
}

TEST(StartupTest, WordOutsideTheTablePrintsUsage) {
  const std::string usage =
      "Usage of qor:\n"
      "  version\n"
      "       use to show current version\n"
      "  autoconfig <args>\n"
      "       use to automatically configure client settings\n"
      "  config <args>\n"
      "       use to configure client settings\n"
      "  start <args>\n"
      "       start mailboxes transfers\n"
      "  mailbox <args>\n"
      "       use to configure mailbox\n"
      "  sendfolder <args>\n"
      "       use to configure mailbox send file folder\n"
      "  receivefolder <args>\n"
      "       use to configure mailbox receive file folder\n"
      "  encryptfile <args>\n"
      "       use to encrypt files\n"
      "  decryptfile <args>\n"
      "       use to decrypt files\n"
      "  createkey <args>\n"
      "       use to create private keys\n"
      "  fileinfo <file1> <file2> ... <fileN>\n"
      "       use to show information about the file\n"
      "  convert <args>\n"
      "       use to convert file end line\n"
      "  encrypt <text>\n"
      "       use to encrypt a password the way config.json stores it (encrypt - reads it from standard input)\n"
      "  testconnection <args>\n"
      "       use to test the connections to the bank's servers\n"
      "  createupdate <args>\n"
      "       use to build an update package\n"
      "Each command word shows its options with -h (qor mailbox -h).\n";
  TempDir app;
  // Words are compared exactly: other letter case and the empty word are
  // outside the table, and so are the configurator's own arguments.
  for (const char* word : {"Start", "", "VERSION", "help", "-h"}) {
    auto r = RunQor(app.path(), {word, "x"});
    EXPECT_EQ(r.status, 1) << "[" << word << "]";
    EXPECT_EQ(r.out, usage) << "[" << word << "]";
    EXPECT_EQ(r.err, "") << "[" << word << "]";
  }
  // Asked for, the usage is no failure, and it needs nothing of the
  // folder: neither a readable "config.json" nor the folders it names.
  TempDir fresh;
  WriteFile(fresh.Join("config.json"), "not json");
  for (const char* help : {"-h", "--help"}) {
    auto r = RunQor(fresh.path(), {help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, usage) << help;
  }
  EXPECT_FALSE(testing::Exists(fresh.Join("Logs")));
}

// A logs volume that has run out of room: every line still reaches the
// console, which says once that the log file failed; the run fails.
TEST(StartupTest, FullLogVolumeStillShowsEveryLine) {
  testing::ScopedVolume volume(64 << 10);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  volume.Fill("filler");
  TempDir app;
  WriteFile(app.Join("config.json"), R"({"logs_folder": ")" + volume.path() + R"(", "disable_autoupdate": true,
      "mailboxes": {"A": {"address": "127.0.0.1", "disabled": true}, "B": {"address": "127.0.0.1", "disabled": true}}})");
  auto r = RunQor(app.path(), {"start"});
  EXPECT_EQ(r.status, 1) << r.out;
  for (const char* line : {"\tWarning\tMailbox {A} is not able for execution\n",
                           "\tWarning\tMailbox {B} is not able for execution\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  const std::string failed = "\tError\tUnable to write log file {" + volume.path() + "/log.";
  ASSERT_NE(r.out.find(failed), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(failed), r.out.rfind(failed)) << r.out;  // said once
  EXPECT_NE(r.out.find("No space left on device\n"), std::string::npos) << r.out;
}

// qor alone ends at SIGINT or SIGTERM as before, and takes the address of
// its configurator with it: the file would point at nothing.
TEST(StartupTest, ConfiguratorAloneRemovesItsAddressFileOnASignal) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TempDir app;
    ASSERT_EQ(::symlink(QOR_BINARY, app.Join("qor").c_str()), 0);
    std::filesystem::copy(std::string(QOR_SOURCE_DIR) + "/root", app.Join("root"),
                          std::filesystem::copy_options::recursive);
    testing::ServerProcess qor(app.path(), "out", [&](int port) {
      WriteFile(app.Join("config.json"), R"({"http_config_address": "127.0.0.1", "http_config_port": )" +
                                             std::to_string(port) +
                                             R"(, "disable_autoupdate": true, "mailboxes": {}})");
      return std::vector<std::string>{app.Join("qor")};
    });
    ASSERT_TRUE(qor.ok()) << qor.error();
    ASSERT_TRUE(testing::WaitUntil([&] { return Exists(app.Join("configurator.url")); })) << qor.Log();
    ASSERT_EQ(::kill(qor.pid(), signal), 0);
    EXPECT_EQ(qor.Wait(), -1);  // ended by the signal
    EXPECT_FALSE(Exists(app.Join("configurator.url")));
  }
}

TEST(StartupTest, WithoutConfigCreatesFoldersAndWritesNoConfig) {
  TempDir app;
  auto r = RunQor(app.path(), {"version", "ignored", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ClientNameLine());
  for (const char* folder : {"Temp", "Logs", "Keys"}) EXPECT_TRUE(IsFolder(app.Join(folder))) << folder;
  EXPECT_FALSE(Exists(app.Join("config.json")));
}

TEST(StartupTest, RepairsAreNotSaved) {
  TempDir app;
  const std::string config =
      "{\"managers\": -3, \"transfer_agents\": 0, \"transfer_records\": 9, \"http_config_port\": 0,\n"
      " \"language\": \"English\", \"first_execution\": false, \"mailboxes\": {}}\n";
  WriteFile(app.Join("config.json"), config);
  auto r = RunQor(app.path(), {"ver"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, ClientNameLine());
  EXPECT_EQ(ReadFile(app.Join("config.json")), config);
  for (const char* folder : {"Temp", "Logs", "Keys"}) EXPECT_TRUE(IsFolder(app.Join(folder))) << folder;
}

TEST(StartupTest, UndecodableConfigEndsEveryWord) {
  for (const char* text : {"", "{\"managers\": ", "{\"managers\": \"ten\"}", "[1]"}) {
    TempDir app;
    WriteFile(app.Join("config.json"), text);
    for (const char* word : {"version", "Start"}) {
      auto r = RunQor(app.path(), {word});
      EXPECT_EQ(r.status, 1) << "[" << text << "] " << word;
      // The message names the file: it is not always the one the user
      // thinks of.
      EXPECT_EQ(r.out.rfind("unable to read configuration file {" + app.Join("config.json") + "}. Error: json: ", 0), 0u)
          << r.out;
      EXPECT_EQ(r.out.find(ClientNameLine()), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Usage of qor"), std::string::npos) << r.out;
    }
    EXPECT_EQ(ReadFile(app.Join("config.json")), text);
    EXPECT_FALSE(Exists(app.Join("Temp")));
  }
}

// Each of the three folders is judged before any is made: a logs folder
// that is a file ends the start with nothing made. The version runs on.
TEST(StartupTest, FolderThatIsAFileEndsBeforeAnyLogLine) {
  TempDir app;
  WriteFile(app.Join("afile"), "x");
  WriteFile(app.Join("config.json"), "{\"logs_folder\": \"$Path/afile\"}");
  auto r = RunQor(app.path(), {"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "provided folder {$Path/afile} is not a folder; to use another folder: qor config -logs FOLDER\n");
  EXPECT_FALSE(Exists(app.Join("Temp")));
  EXPECT_FALSE(Exists(app.Join("Keys")));
  r = RunQor(app.path(), {"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ClientNameLine());
  EXPECT_EQ(LogFiles(app.path()), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(app.Join("afile")), "x");
}

// A temporary, logs or keys folder that another account could make lead
// elsewhere ends the start, before any folder is made and before any log
// line, and names the option that sets another one. The version, which uses
// none of them, runs on and makes nothing there.
TEST(StartupTest, FoldersAnotherAccountControlsEndTheStart) {
  testing::AttackedFolders attacked;
  if (!attacked.ok()) GTEST_SKIP() << "needs root and the account nobody";
  const struct {
    const char* setting;
    const char* option;
  } settings[] = {{"temporary_folder", "temp"}, {"logs_folder", "logs"}, {"keys_folder", "keys"}};
  size_t k = 0;
  for (const testing::AttackedFolder& c : attacked.cases()) {
    TempDir app;
    const auto& setting = settings[k++ % std::size(settings)];
    WriteFile(app.Join("config.json"), "{\"" + std::string(setting.setting) + "\": \"" + c.path + "\"}");
    auto r = RunQor(app.path(), {"start"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "folder {" + c.path + "} is refused: " + c.reason + "; to use another folder: qor config -" +
                         setting.option + " FOLDER\n")
        << c.what << ", " << setting.setting;
    EXPECT_EQ(testing::NamesIn(app.path()), (std::vector<std::string>{"config.json", "qor", "qor.lock"})) << c.what;
    r = RunQor(app.path(), {"version"});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.out, ClientNameLine()) << c.what;
    EXPECT_FALSE(Exists(c.landed)) << c.what;
    EXPECT_EQ(LogFiles(app.path()), std::vector<std::string>{}) << c.what;
  }
}

// A logs folder saved by hand under a folder that its group may write: the
// runs that need it stop and say how to mend it, the file tools run on, and
// config, which still runs, sets another one.
TEST(StartupTest, ConfigSetsAnotherFolderInPlaceOfARefusedOne) {
  const testing::Account* other = testing::Nobody();
  if (other == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string shared = top.Join("shared"), app = top.Join("app");
  ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, other->gid), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
  WriteFile(app + "/config.json", "{\"logs_folder\": \"" + shared + "/Logs\", \"mailboxes\": {}}");
  const std::string refusal = "folder {" + shared + "/Logs} is refused: the accounts of " +
                              testing::AttackedFolders::GroupText(other->gid) + " may rename entries in {" + shared +
                              "} (writable by its group, no sticky bit); to mend: chmod g-w " + shared +
                              "; to use another folder: qor config -logs FOLDER\n";

  auto r = RunQor(app, {"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, refusal);
  r = RunQor(app, {"encrypt", "text"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = RunQor(app, {"config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(refusal, 0), 0u) << r.out;
  r = RunQor(app, {"config", "-logs", "$Path/Logs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, refusal);
  EXPECT_EQ(testing::NamesIn(shared), std::vector<std::string>{});
  EXPECT_NE(ReadFile(app + "/config.json").find("\"logs_folder\": \"$Path/Logs\""), std::string::npos);
  r = RunQor(app, {"start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(IsFolder(app + "/Logs"));
}

// A copy of the built program, runnable by every account, in folder.
std::string CopyProgram(const std::string& folder) {
  const std::string program = folder + "/qor";
  std::filesystem::copy_file(QOR_BINARY, program);
  EXPECT_EQ(::chmod(program.c_str(), 0755), 0);
  return program;
}

// Whoever may change the application folder, the program or "config.json"
// chooses what root's runs do and read: every run but the version and the
// help is refused, names the owner or the write bit and the way out, and
// reads and writes nothing in the folder. Here another account owns or may
// write one of them, or has put its link in place of "config.json" that
// leads to root's other installation.
TEST(StartupTest, RootRunsNothingInAnInstallationThatAnotherAccountControls) {
  const testing::Account* other = testing::Nobody();
  if (other == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const std::string account = testing::AttackedFolders::AccountText(other->uid);
  const std::string group = testing::AttackedFolders::GroupText(other->gid);
  const std::string way_out = "; run qor as nobody, or make root the owner";
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string program_folder = top.Join("program"), secrets = top.Join("secrets");
  ASSERT_EQ(::mkdir(program_folder.c_str(), 0755), 0);
  const std::string program = CopyProgram(program_folder);
  ASSERT_EQ(::mkdir(secrets.c_str(), 0700), 0);
  const std::string secret_config = R"({"mailboxes": {"SECRETBANK": {"address": "127.0.0.1"}}})";
  WriteFile(secrets + "/config.json", secret_config);
  ASSERT_EQ(::chmod((secrets + "/config.json").c_str(), 0600), 0);
  auto give = [&](const std::string& path) { EXPECT_EQ(::lchown(path.c_str(), other->uid, other->gid), 0) << path; };
  auto group_writable = [&](const std::string& path) {
    EXPECT_EQ(::chown(path.c_str(), 0, other->gid), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), 0775), 0) << path;
  };

  const struct {
    const char* what;
    std::function<void(const std::string& app)> arrange;
    std::string reason;  // "APP" stands for the application folder
  } cases[] = {
      {"folder of another account", [&](const std::string& app) { give(app); }, "{APP} belongs to " + account + way_out},
      {"folder writable by a group of others", group_writable,
       "{APP} is writable by the accounts of " + group + "; to mend: chmod g-w APP"},
      {"configuration of another account", [&](const std::string& app) { give(app + "/config.json"); },
       "{APP/config.json} belongs to " + account + way_out},
      {"configuration writable by a group of others",
       [&](const std::string& app) { group_writable(app + "/config.json"); },
       "{APP/config.json} is writable by the accounts of " + group + "; to mend: chmod g-w APP/config.json"},
      {"link of another account to root's other configuration",
       [&](const std::string& app) {
         ASSERT_EQ(::unlink((app + "/config.json").c_str()), 0);
         ASSERT_EQ(::symlink((secrets + "/config.json").c_str(), (app + "/config.json").c_str()), 0);
         give(app + "/config.json");
       },
       "{APP/config.json} is a link of " + account + way_out},
      {"program of another account",
       [&](const std::string& app) {
         ASSERT_EQ(::unlink((app + "/qor").c_str()), 0);
         give(CopyProgram(app));
       },
       "{APP/qor} belongs to " + account + way_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir holder;
    ASSERT_EQ(::chmod(holder.path().c_str(), 0755), 0);
    const std::string app = holder.Join("app");
    ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
    WriteFile(app + "/config.json", R"({"mailboxes": {"M": {"address": "127.0.0.1"}}})");
    ASSERT_EQ(::symlink(program.c_str(), (app + "/qor").c_str()), 0);
    c.arrange(app);
    const std::vector<std::string> names = testing::NamesIn(app);
    const std::string config = ReadFile(app + "/config.json");
    std::string reason = c.reason;
    for (size_t at; (at = reason.find("APP")) != std::string::npos;) reason.replace(at, 3, app);

    auto run = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv{app + "/qor"};
      argv.insert(argv.end(), args.begin(), args.end());
      return RunProgram(argv);
    };
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"config", "-managers", "4"}, {"start"}, {"createkey"}, {}}) {
      auto r = run(args);
      EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]);
      EXPECT_EQ(r.out, "installation {" + app + "} is refused: " + reason + "\n") << (args.empty() ? "" : args[0]);
    }
    auto r = run({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, ClientNameLine());
    r = run({"config", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("Usage of config:\n", 0), 0u) << r.err;
    EXPECT_EQ(testing::NamesIn(app), names);
    EXPECT_EQ(ReadFile(app + "/config.json"), config);
  }
  EXPECT_EQ(ReadFile(secrets + "/config.json"), secret_config);
}

// A service account's own installation works for that account, and root's
// runs there are refused, whatever the account does to what they would read
// or write: a link in place of the logs folder leads nowhere.
TEST(StartupTest, RootRunsNothingInAServiceAccountsInstallation) {
  const testing::Account* service = testing::Nobody();
  if (service == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string app = top.Join("app"), roots = top.Join("roots");
  ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  const std::string program = CopyProgram(app);  // root's, in the account's folder
  ASSERT_EQ(::chown(app.c_str(), service->uid, service->gid), 0);

  ASSERT_TRUE(testing::RunAsNobody([&] {
    return RunProgram({program, "config", "-managers", "4"}).status == 0 &&
           RunProgram({program, "version"}).status == 0 &&
           ::rename((app + "/Logs").c_str(), (app + "/was-Logs").c_str()) == 0 &&
           ::symlink(roots.c_str(), (app + "/Logs").c_str()) == 0;
  }));
  const std::vector<std::string> names = testing::NamesIn(app);
  const std::string config = ReadFile(app + "/config.json");
  auto r = RunProgram({program, "start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "installation {" + app + "} is refused: {" + app + "} belongs to " +
                       testing::AttackedFolders::AccountText(service->uid) +
                       "; run qor as nobody, or make root the owner\n");
  EXPECT_EQ(testing::NamesIn(app), names);
  EXPECT_EQ(ReadFile(app + "/config.json"), config);
  EXPECT_EQ(testing::NamesIn(roots), std::vector<std::string>{});
}

TEST(StartupTest, MalformedBankHostsEndBeforeAnything) {
  for (const char* value : {"a,b,c,d", "a,b,,d,e", "a,b,c,d,e/x", " "}) {
    TempDir app;
    const std::string config = "{\"mailboxes\": {}}";
    WriteFile(app.Join("config.json"), config);
    auto r = RunQorWithEnv(app.path(), {std::string("QOR_BANK_HOSTS=") + value}, {"version"});
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.out, std::string("invalid QOR_BANK_HOSTS {") + value +
                         "}: five comma-separated host names expected\n");
    EXPECT_FALSE(Exists(app.Join("Temp"))) << value;
    EXPECT_EQ(ReadFile(app.Join("config.json")), config);
  }
  // Set, or empty (which counts as unset, as for every QOR_ variable).
  for (const char* value : {"127.0.0.2,b,c,d,e", ""}) {
    TempDir app;
    auto r = RunQorWithEnv(app.path(), {std::string("QOR_BANK_HOSTS=") + value}, {"version"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, ClientNameLine());
  }
}

TEST(StartupTest, RelativeFoldersBelongToTheApplicationFolder) {
  TempDir app;
  WriteFile(app.Join("config.json"),
            "{\"logs_folder\": \"rel/logs\", \"temporary_folder\": \"$Path/t\", \"keys_folder\": \"k\"}");
  auto r = RunQor(app.path(), {"version"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* folder : {"rel/logs", "t", "k"}) EXPECT_TRUE(IsFolder(app.Join(folder))) << folder;
}

// The application folder is the folder part of the program path as
// invoked, made absolute against the working directory and cleaned; a bare
// name found through the search path means the working directory.
TEST(StartupTest, ApplicationFolderComesFromTheProgramPath) {
  struct Case {
    const char* cwd;      // relative to the test folder
    const char* command;  // "$BIN" stands for the folder holding the link
    const char* app_folder;
  };
  const Case cases[] = {
      {".", "bin/qor", "bin"},
      {"work", "../bin/./qor", "bin"},
      {"work", "PATH=$BIN qor", "work"},
  };
  for (const auto& c : cases) {
    TempDir root;
    ASSERT_EQ(::mkdir(root.Join("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(root.Join("work").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(QOR_BINARY, root.Join("bin/qor").c_str()), 0);
    std::string command = c.command;
    if (size_t at = command.find("$BIN"); at != std::string::npos) command.replace(at, 4, root.Join("bin"));
    auto r = RunProgram({"/bin/sh", "-c", "cd '" + root.Join(c.cwd) + "' && " + command + " version"});
    EXPECT_EQ(r.status, 0) << c.command << ": " << r.out << r.err;
    EXPECT_TRUE(IsFolder(root.Join(c.app_folder) + "/Logs")) << c.command;
    const char* other = std::string(c.app_folder) == "bin" ? "work" : "bin";
    EXPECT_FALSE(Exists(root.Join(other) + "/Logs")) << c.command;
  }
}


// Each row starts from a loaded record and changes what it names; the
// check compares the repaired value.
TEST(RepairConfigTest, AdjustmentsTable) {
  struct Case {
    const char* what;
    void (*set)(Config&);
    bool (*check)(const Config&);
  };
  const Case cases[] = {
      {"empty folders get the standard ones",
       [](Config&) {},
       [](const Config& c) {
         return c.LogsFolder == "$Path/Logs" && c.TemporaryFolder == "$Path/Temp" && c.KeysFolder == "$Path/Keys";
       }},
      {"set folders stay", [](Config& c) { c.LogsFolder = "L"; c.TemporaryFolder = "T"; c.KeysFolder = "K"; },
       [](const Config& c) { return c.LogsFolder == "L" && c.TemporaryFolder == "T" && c.KeysFolder == "K"; }},
      {"managers -3 and agents 0 become 1", [](Config& c) { c.Managers = -3; c.TransferAgents = 0; },
       [](const Config& c) { return c.Managers == 1 && c.TransferAgents == 1; }},
      {"managers and agents above 0 stay", [](Config& c) { c.Managers = 2; c.TransferAgents = 3; },
       [](const Config& c) { return c.Managers == 2 && c.TransferAgents == 3; }},
      {"transfer records 9 becomes 1000", [](Config& c) { c.TransferRecords = 9; },
       [](const Config& c) { return c.TransferRecords == 1000; }},
      {"transfer records 10 stays", [](Config& c) { c.TransferRecords = 10; },
       [](const Config& c) { return c.TransferRecords == 10; }},
      {"empty address becomes localhost", [](Config&) {},
       [](const Config& c) { return c.HTTPConfigAddress == "localhost"; }},
      {"address stays", [](Config& c) { c.HTTPConfigAddress = "0.0.0.0"; },
       [](const Config& c) { return c.HTTPConfigAddress == "0.0.0.0"; }},
      {"port 0 becomes 9010", [](Config& c) { c.HTTPConfigPort = 0; },
       [](const Config& c) { return c.HTTPConfigPort == 9010; }},
      {"port 65536 becomes 9010", [](Config& c) { c.HTTPConfigPort = 65536; },
       [](const Config& c) { return c.HTTPConfigPort == 9010; }},
      {"port 65535 stays", [](Config& c) { c.HTTPConfigPort = 65535; },
       [](const Config& c) { return c.HTTPConfigPort == 65535; }},
      {"port 1 stays", [](Config& c) { c.HTTPConfigPort = 1; }, [](const Config& c) { return c.HTTPConfigPort == 1; }},
      {"display name English becomes en-US", [](Config& c) { c.Language = "English"; },
       [](const Config& c) { return c.Language == "en-US"; }},
      {"en-us in other letter case becomes pt-BR", [](Config& c) { c.Language = "en-us"; },
       [](const Config& c) { return c.Language == "pt-BR"; }},
      {"unknown language becomes pt-BR", [](Config& c) { c.Language = "fr-FR"; },
       [](const Config& c) { return c.Language == "pt-BR"; }},
      {"absent table becomes empty and sets first execution", [](Config&) {},
       [](const Config& c) { return c.Mailboxes && c.Mailboxes->empty() && c.FirstExecution; }},
      {"empty table sets first execution", [](Config& c) { c.Mailboxes.emplace(); },
       [](const Config& c) { return c.FirstExecution; }},
      {"mailboxes take their key as name and leave first execution alone",
       [](Config& c) {
         c.Mailboxes.emplace();
         (*c.Mailboxes)["M1"] = std::make_shared<Mailbox>();
         (*c.Mailboxes)["b"] = std::make_shared<Mailbox>();
         (*c.Mailboxes)["b"]->Name = "stale";
       },
       [](const Config& c) {
         return !c.FirstExecution && c.Mailboxes->at("M1")->Name == "M1" && c.Mailboxes->at("b")->Name == "b";
       }},
      {"first execution is never cleared", [](Config& c) {
         c.FirstExecution = true;
         c.Mailboxes.emplace();
         (*c.Mailboxes)["M1"] = std::make_shared<Mailbox>();
       },
       [](const Config& c) { return c.FirstExecution; }},
  };
  for (const auto& c : cases) {
    Config config;
    c.set(config);
    RepairConfig(config);
    EXPECT_TRUE(c.check(config)) << c.what;
  }
}

// Which runs own the application folder: those that move files, run the
// update or write "config.json". The others run beside an owner.
TEST(StartupTest, OwnersOfTheApplicationFolder) {
  struct Case {
    std::vector<std::string> command_line;
    bool owns;
  };
  const Case cases[] = {
      {{}, true},  // the configurator alone
      {{"start"}, true},
      {{"start", "-daemon"}, true},
      {{"start", "-test"}, true},
      {{"start", "-batch", "b.txt"}, true},
      {{"config", "-managers", "3"}, true},
      {{"config"}, false},  // only prints the configuration
      {{"mailbox", "-name", "M"}, true},
      {{"sendfolder"}, true},
      {{"receivefolder"}, true},
      {{"autoconfig"}, true},
      {{"createkey", "-use"}, true},
      {{"createkey", "--use=true", "-a", "rsa-1024"}, true},
      {{"createkey"}, false},
      {{"createkey", "-use=false"}, false},
      {{"createkey", "-a", "rsa-1024", "-use"}, true},
      // A positional word ends the options: "-use" after it is no option.
      {{"createkey", "x", "-use"}, false},
      // Refused by the option parser before anything is saved.
      {{"createkey", "-use", "-nosuch"}, false},
      {{"version"}, false},
      {{"ver"}, false},
      {{"fileinfo", "f"}, false},
      {{"convert"}, false},
      {{"encryptfile"}, false},
      {{"decryptfile"}, false},
      {{"encrypt"}, false},
      {{"testconnection"}, false},
      {{"createupdate"}, false},
      {{"Start"}, false},  // no command word: the usage text
      {{""}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.command_line) shown += "[" + a + "]";
    EXPECT_EQ(OwnsApplicationFolder(c.command_line), c.owns) << shown;
  }
}

// Every command word shows its help with status 0, also while another
// process owns the application folder; a run that would do more than that
// is still refused, and changes nothing.
TEST(StartupTest, HelpOnEveryCommandWordAlsoBesideAnOwner) {
  TempDir app;
  const std::string config = R"({"mailboxes": {"M": {"address": "127.0.0.1"}}})";
  WriteFile(app.Join("config.json"), config);
  const std::vector<std::vector<std::string>> helps = {
      {"version", "-h"},       {"ver", "--help"},          {"autoconfig", "-h"},
      {"config", "-h"},        {"start", "-help"},         {"start", "-mailbox=M", "-h"},
      {"mailbox", "-h"},       {"sendfolder", "-h"},       {"receivefolder", "-h"},
      {"encryptfile", "-h"},   {"decryptfile", "-h"},      {"createkey", "-use", "-h"},
      {"fileinfo", "-h"},      {"convert", "-h"},          {"encrypt", "-h"},
      {"createupdate", "-h"},  {"testconnection", "-h"},
  };
  for (const bool owned : {false, true}) {
    std::optional<testing::ScopedAppLock> owner;
    if (owned) owner.emplace(app.path());
    for (const auto& args : helps) {
      auto r = RunQor(app.path(), args);
      const std::string word = args[0] == "ver" ? "version" : args[0];
      EXPECT_EQ(r.status, 0) << args[0] << " owned " << owned << r.out << r.err;
      EXPECT_EQ(r.out, "") << args[0];
      EXPECT_EQ(r.err.rfind("Usage of " + word + ":\n", 0), 0u) << args[0] << ": " << r.err;
    }
  }

  // "-h" that the parse takes as a value, or after "--", is no help: the
  // run needs the folder and is refused.
  testing::ScopedAppLock owner(app.path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mailbox", "-name", "-h"}, {"mailbox", "-name", "N", "--", "-h"}}) {
    auto r = RunQor(app.path(), args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out.rfind("Application folder {" + app.path() + "} is in use by ", 0), 0u) << r.out;
  }
  // After a word that is not an option, the parse stops there: the word is
  // refused like any bad option.
  auto refused = RunQor(app.path(), {"start", "-daemon", "x", "-h"});
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_EQ(refused.err.rfind("argument \"x\" is not an option", 0), 0u) << refused.err;
  EXPECT_EQ(ReadFile(app.Join("config.json")), config);

  // A text that begins with a dash is encrypted after "--".
  auto r = RunQor(app.path(), {"encrypt", "--", "-h"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto clear = Decrypt(r.out.substr(0, r.out.size() - 1), MachineKey());
  ASSERT_TRUE(clear.ok()) << clear.message();
  EXPECT_EQ(clear.value(), "-h");
}

}  // namespace
}  // namespace qor
