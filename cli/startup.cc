// The entry point: start-up in a fixed order, then the command word.
#include "cli/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

#include "cli/commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/app_lock.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/languages.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/random.h"
#include "core/safe_path.h"
#include "transfer/orphans.h"
#include "transfer/runtime.h"
#include "portal/servers.h"
#include "transfer/transfer_agent.h"
#include "update/updater.h"
#include "web/http_manager.h"
#include "web/token_file.h"

namespace qor {

namespace {

std::string ReadHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

using Handler = void (*)(const Args&);

// The command words, compared exactly.
const std::map<std::string, Handler>& CommandTable() {
  static const std::map<std::string, Handler> table = {
      {"version", processVersion},
      {"ver", processVersion},
      {"autoconfig", processAutoConfig},
      {"config", processConfig},
      {"start", processStart},
      {"mailbox", processMailbox},
      {"sendfolder", processSendFolder},
      {"receivefolder", processReceiveFolder},
      {"encryptfile", processEncryptFile},
      {"decryptfile", processDecryptFile},
      {"createkey", processCreateKey},
      {"fileinfo", processFileInfo},
      {"convert", processConvertFile},
      {"encrypt", processEncrypt},
      {"createupdate", processCreateUpdate},
      {"testconnection", processTestConnection},
  };
  return table;
}

// The program file that runs: the file the kernel executes, or the path the
// program was started by; empty when neither can be told (a bare name found
// through the search path, without /proc).
std::string ProgramFile(const std::string& argv0) {
  Result<std::string> exe = Files().ReadLinkAt(AT_FDCWD, "/proc/self/exe", "");
  if (exe.ok() && IsAbs(*exe) && !exe->ends_with(" (deleted)")) return *exe;
  if (argv0.find('/') == std::string::npos) return "";
  return Join(appPath, Base(argv0));
}

// Whoever may change the application folder, the program or "config.json"
// decides what a run of this account does and reads: each must be this
// account's or root's, and no other account may write it.
Status CheckInstallation(const std::string& program) {
  std::vector<OwnPlace> places = {{appPath, PlaceKind::kFolder}};
  if (!program.empty()) places.push_back({program, PlaceKind::kFile});
  places.push_back({Join(appPath, "config.json"), PlaceKind::kFile});
  return CheckOwnPlaces(Format("installation {%s}", appPath), places);
}

// A run that may go on without the temporary, logs or keys folder when
// that folder is refused: version, a run that only shows help, the file
// tools, which use none of them, and config, so that it can set another
// one. Without the logs folder such a run writes to the console only.
bool RunsWithoutOwnFolders(const Args& command_line) {
  if (command_line.empty()) return false;
  static const std::set<std::string> words = {"version", "ver",     "fileinfo", "convert",
                                              "encryptfile", "decryptfile", "encrypt", "config"};
  if (words.count(command_line[0]) > 0) return true;
  return MentionsHelp(Args(command_line.begin() + 1, command_line.end()));
}

// The program's own folders as start-up found them.
struct OwnFolders {
  std::string logs;  // the expanded logs folder; empty when it was refused
  bool temporary = false;  // the temporary folder is there and accepted
};

// Creates the temporary, logs and keys folders, in that order, once each
// of them is judged: a refused one leaves the others unmade too. The first
// failure ends the process, naming the config option that sets another
// folder, unless optional: the folder is then passed by, and with tell set
// the failure is printed.
OwnFolders CreateFolders(const Config& config, bool optional, bool tell) {
  struct Own {
    std::string folder;
    const char* option;
    bool refused = false;
  } own[3];
  {
    auto l = ReadRecords();
    own[0] = {config.TemporaryFolder, "temp"};
    own[1] = {config.LogsFolder, "logs"};
    own[2] = {config.KeysFolder, "keys"};
  }
  auto refuse = [&](Own& o, const Status& s) {
    const std::string message = Format("%s; to use another folder: qor config -%s FOLDER", s.message(), o.option);
    if (!optional) logger.Fatal(message);
    if (tell) logger.Print(message);
    o.refused = true;
  };
  for (Own& o : own) {
    if (Status s = CheckResolvedFolder(o.folder); !s.ok()) refuse(o, s);
  }
  OwnFolders out;
  for (int k = 0; k < 3; ++k) {
    if (own[k].refused) continue;
    auto created = CreateResolvedFolderIfNotExist(own[k].folder);
    if (!created.ok()) {
      refuse(own[k], created.status());
      continue;
    }
    if (k == 0) out.temporary = true;
    if (k == 1) out.logs = created.value();
  }
  return out;
}

// Makes this process the owner of the application folder when its run
// needs one. Another owner ends this run at once with status 1, before
// anything in the folder is read or written, unless the command line asks
// for the command's help, which is then all the run may do.
void TakeApplicationFolder(const Args& command_line) {
  if (!OwnsApplicationFolder(command_line)) return;
  const bool configurator = command_line.empty();
  const std::string command = configurator ? "qor" : "qor " + command_line[0];
  // Every owner but start changes settings, which another owner's
  // configurator can do instead.
  const bool changes_settings = configurator || command_line[0] != "start";
  Status s = LockApplicationFolder(appPath, command, configurator, changes_settings);
  if (s.ok()) return;
  // Help needs no ownership: the run goes on without the folder, but only
  // as far as the command's option parse showing the help.
  if (configurator || !MentionsHelp(Args(command_line.begin() + 1, command_line.end()))) logger.Fatal(s.message());
  AllowOnlyHelp(s.message());
}

// The configurator's address file, for the signal handler below: a fixed
// buffer, since the handler may not allocate.
char token_file_path[PATH_MAX];

// SIGINT or SIGTERM ends qor alone at once, as it always has, but not
// before the address file is gone: it would point the user at a
// configurator that no longer runs. unlink is safe in a signal handler;
// the file-system door is not (it may take locks), hence the direct call.
void RemoveTokenFileAndEnd(int signal) {
  (void)::unlink(token_file_path);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void RemoveTokenFileOnStopSignals() {
  const std::string path = web::TokenFilePath();
  if (path.size() >= sizeof token_file_path) return;
  std::memcpy(token_file_path, path.c_str(), path.size() + 1);
  struct sigaction end = {};
  end.sa_handler = RemoveTokenFileAndEnd;
  sigemptyset(&end.sa_mask);
  ::sigaction(SIGTERM, &end, nullptr);
  ::sigaction(SIGINT, &end, nullptr);
}

// No command word: the configurator in the foreground until its logoff
// page stops it, the update check beside it. The jobs that its pages
// started, and the check, run to their end before the process ends.
void RunConfigurator() {
  RemoveTokenFileOnStopSignals();
  UpdateCheckBeside check;
  std::string address;
  int64_t port;
  {
    auto l = ReadRecords();
    address = appConfig.HTTPConfigAddress;
    port = appConfig.HTTPConfigPort;
  }
  web::StartHTTPConfig(address, port);
  FinishJobs();
  check.Wait();
}

}  // namespace

bool OwnsApplicationFolder(const std::vector<std::string>& command_line) {
  if (command_line.empty()) return true;
  static const std::set<std::string> owners = {"start", "mailbox", "sendfolder", "receivefolder", "autoconfig"};
  const std::string& word = command_line[0];
  const Args args(command_line.begin() + 1, command_line.end());
  if (word == "config") return !args.empty();
  if (word == "createkey") return CreateKeyConfiguresKey(args);
  return owners.count(word) > 0;
}

Result<std::string> ApplicationFolder(const std::string& program) {
  std::string folder = Dir(program);
  if (IsAbs(folder)) return folder;
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return PosixError("getwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return Join(cwd, folder);
}

void RepairConfig(Config& config) {
  std::lock_guard table_lock(config.mu);
  auto l = WriteRecords();
  config.Language = std::string(SettleLanguage(config.Language));

  if (!config.Mailboxes) config.Mailboxes.emplace();
  for (auto& [name, mailbox] : *config.Mailboxes) mailbox->Name = name;
  // Set but never cleared here: only set-up and the configuration
  // commands end first execution.
  if (config.Mailboxes->empty()) config.FirstExecution = true;

  if (config.LogsFolder.empty()) config.LogsFolder = kDefaultLogsFolder;
  if (config.TemporaryFolder.empty()) config.TemporaryFolder = kDefaultTemporaryFolder;
  if (config.TransferAgents < kMinTransferAgents) config.TransferAgents = kMinTransferAgents;
  if (config.Managers < kMinManagers) config.Managers = kMinManagers;
  if (config.TransferRecords < kMinTransferRecords) config.TransferRecords = kDefaultTransferRecords;
  if (config.HTTPConfigAddress.empty()) config.HTTPConfigAddress = kDefaultHTTPConfigAddress;
  if (config.HTTPConfigPort < kMinPort || config.HTTPConfigPort > kMaxPort) {
    config.HTTPConfigPort = kDefaultHTTPConfigPort;
  }
  if (config.KeysFolder.empty()) config.KeysFolder = kDefaultKeysFolder;
}

const std::string& UsageText() {
  static const std::string text =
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
  return text;
}

void ExitNow(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // No destructors and no exit handlers: threads that are never joined (see
  // Main) may still use process-wide objects, which must stay as they are.
  _exit(status);
}

void processVersion(const Args& args) {
  ShowHelpIfAsked(args, "version", "  qor version\n    \tprints the program's name, version and platform\n");
  std::printf("%s\n", ClientName().c_str());
}

// Start-up runs in the order of the steps below. The process ends in this
// order, whatever the command word:
//   1. The command's own work ends. The start command has waited for each
//      of its jobs to come back; the configurator alone has stopped at its
//      logoff page and FinishJobs has waited for the jobs that its pages
//      started (a signal cuts that wait short and ends the running
//      transfers as failed). The service never gets here: it runs until a
//      signal ends the process.
//   2. StopTransferRuntime closes jobQueue and joins the idle manager
//      threads (FinishJobs has joined them already). Each job joined its
//      own listing, dispatch and agent threads before it came back.
//   3. Without logged errors the log file is closed and the status is 0;
//      with errors the status is 1. Every line was written whole when it
//      was logged, so nothing waits in a buffer.
//   4. ExitNow ends the process with _exit. Some threads are never joined
//      and may still run then: the SSH watchdog (ssh/ssh.cc), the
//      service's configurator (cli/start_command.cc) and the manager
//      threads that a signal left running. Destructors of the objects they
//      use must not run under them.
// A fatal error ends the process at once, with ExitNow's reasons, at any
// step.
void Main(int argc, char** argv) {
  // The usage asked for needs nothing of the application folder.
  if (argc == 2 && argv[1] != nullptr && IsHelpOption(argv[1])) {
    std::fwrite(UsageText().data(), 1, UsageText().size(), stdout);
    ExitNow(0);
  }
  SeedRandomSource();

  // A malformed host list is refused before anything is read or created.
  if (Status s = LoadBankHostsFromEnvironment(); !s.ok()) logger.Fatal(s.message());

  const std::string program = argc > 0 && argv[0] ? argv[0] : "";
  auto folder = ApplicationFolder(program);
  if (!folder.ok()) logger.Fatal(folder.message());
  appPath = folder.value();
  const Args command_line = argc > 1 ? Args(argv + 1, argv + argc) : Args();
  const bool version_word = argc > 1 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "ver");

  // Nothing of the installation is read or written before it is known to
  // be this account's; the version and the help read nothing of it.
  if (Status s = CheckInstallation(ProgramFile(program)); !s.ok()) {
    if (argc > 1) {
      const Args args(argv + 2, argv + argc);
      auto it = CommandTable().find(argv[1]);
      if (it == CommandTable().end()) {
        std::fwrite(UsageText().data(), 1, UsageText().size(), stdout);
        ExitNow(1);
      }
      if (version_word) {
        processVersion(args);
        ExitNow(0);
      }
      if (MentionsHelp(args)) {
        // The parse shows the help and ends the process, or ends it with
        // the refusal.
        AllowOnlyHelp(s.message());
        it->second(args);
      }
    }
    logger.Fatal(s.message());
  }
  TakeApplicationFolder(command_line);

  configPath = Join(appPath, "config.json");
  auto loaded = LoadConfig(configPath);
  if (!loaded.ok()) logger.Fatal(loaded.message());
  appConfig = std::move(loaded.value());

  RepairConfig(appConfig);

  hostName = ReadHostName();

  const bool config_word = argc > 1 && std::string_view(argv[1]) == "config";
  const OwnFolders own = CreateFolders(appConfig, RunsWithoutOwnFolders(command_line), config_word);
  int64_t keep_days;
  {
    auto l = ReadRecords();
    keep_days = appConfig.RemoveLogsAfter;
  }
  if (!own.logs.empty()) logger.Install(own.logs, keep_days);
  // A value too large to run with is lowered, so that the program starts
  // and the configuration commands can repair the file; the warnings go to
  // the log file as well as to the console. "version" prints its line
  // first: that line is what its callers read.
  const std::vector<std::string> limit_warnings = ClampToLimits(appConfig);
  auto log_limit_warnings = [&limit_warnings] {
    for (const std::string& warning : limit_warnings) logger.LogWarning(warning);
  };
  if (!version_word) log_limit_warnings();
  int64_t agents, managers;
  {
    auto l = ReadRecords();
    agents = appConfig.TransferAgents;
    managers = appConfig.Managers;
  }
  // Only the owner may clear what killed runs left behind: the owner alone
  // saves the configuration and runs downloads.
  if (HoldsApplicationFolder(appPath) && own.temporary) RemoveOrphanFilesAtStartUp();

  if (Status s = StartTransferRuntime(agents, managers); !s.ok()) logger.LogFatal(s.message());

  if (argc < 2) {
    RunConfigurator();
  } else {
    auto it = CommandTable().find(argv[1]);
    if (it == CommandTable().end()) {
      std::fwrite(UsageText().data(), 1, UsageText().size(), stdout);
      ExitNow(1);
    }
    it->second(Args(argv + 2, argv + argc));
    if (version_word) log_limit_warnings();
    StopTransferRuntime();
  }

  if (logger.TotalError() > 0) ExitNow(1);
  logger.Close();
  ExitNow(0);
}

}  // namespace qor
