// The config and mailbox commands: general settings and mailboxes edited
// from the command line. An option changes its setting only when it was
// given. Every value is checked before anything changes, in the order in
// which the options apply, and the first refusal ends the process; the run
// then ends with the one save step.
#include "cli/config_commands.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/setting_checks.h"
#include "core/unicode.h"
#include "crypto/crypt.h"

namespace qor {

void SaveConfiguration() {
  {
    auto l = WriteRecords();
    appConfig.FirstExecution = false;
  }
  if (Status s = appConfig.Save(configPath); !s.ok()) logger.Fatal(s.message());
}

std::string EncryptPasswordOrExit(const std::string& password, const char* fatal_format) {
  Result<EncryptedText> text = Encrypt(password, MachineKey());
  if (!text.ok()) logger.Fatalf(fatal_format, text.message());
  return *text;
}

namespace {

bool ValidPort(int64_t port) { return port >= kMinPort && port <= kMaxPort; }

// Ends the run with what, followed by the values that the option takes.
[[noreturn]] void RefuseOutOfRange(const char* what, int64_t min, int64_t max) {
  if (max == kNoUpperBound) logger.Fatalf("%s (valid: %d or more)", what, min);
  logger.Fatalf("%s (valid: %d to %d)", what, min, max);
}

// Ends the run when a mailbox's name or user cannot be stored: what is
// wrong, and what the field takes.
void RefuseBadName(const char* what, const std::string& value, const Status& problem, const char* valid) {
  if (problem.ok()) return;
  logger.Fatalf("%s {%s} invalid: %s (valid: %s)", what, VisibleText(value), problem.message(), valid);
}

// Writes the configuration in memory, as "config.json" would hold it, on
// standard output. Passwords appear only in their stored, encrypted form.
void PrintConfiguration() {
  std::string text;
  {
    std::lock_guard l(appConfig.mu);
    text = EncodeConfig(appConfig);
  }
  // The logger adds the final line feed itself.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  logger.Print(text);
}

}  // namespace

void processConfig(const Args& args) {
  if (args.empty()) {
    PrintConfiguration();
    return;
  }

  FlagSet fs("config");
  auto& key = fs.String("key", "", "private key file");
  auto& pwd = fs.Secret("pwd", "private key password");
  auto& authorized = fs.String("authorized", "", "authorized keys file");
  auto& sequence = fs.Int("sequence", 0, "set transfer sequence");
  auto& logs = fs.String("logs", "", "logs folder");
  auto& keeplogs = fs.Int("keeplogs", 0, "days to keep logs file in folder (0 = do not remove)");
  auto& managers = fs.Int("managers", 10, "max mailbox managers process");
  auto& agents = fs.Int("agents", 10, "max transfer agents");
  auto& deepfolderlist = fs.Int("deepfolderlist", 0, "deep of folders that will be listed");
  auto& configaddress = fs.String("configaddress", kDefaultHTTPConfigAddress, "HTTP config listener address");
  auto& configport = fs.Int("configport", kDefaultHTTPConfigPort, "HTTP config listener port");
  auto& proxyaddress = fs.String("proxyaddress", "localhost", "proxy server address");
  auto& proxyport = fs.Int("proxyport", 8080, "proxy server port");
  auto& proxytls = fs.Bool("proxytls", false, "enable tls protocol with proxy server");
  // The proxy is always an HTTP CONNECT proxy: "http" is the one value.
  auto& proxytype = fs.String("proxytype", "http", "proxy protocol type");
  auto& proxyuser = fs.String("proxyuser", "", "proxy user");
  auto& proxypassword = fs.Secret("proxypassword", "proxy user password");
  auto& keys = fs.String("keys", "", "keys folder");
  auto& temp = fs.String("temp", "", "folder for temporary files");
  fs.Parse(args);
  auto given = [&fs](const char* name) { return fs.Given(name); };

  // Checks (and the encryptions, which may fail too) in the order in which
  // the options apply. An empty password is encrypted like any other, so it
  // is stored as the encryption of the empty text.
  std::string key_password, proxy_password;
  if (given("pwd"))
    key_password = EncryptPasswordOrExit(pwd, "Unable to encrypt private key password. Error: %s\n");
  // A folder that start-up would refuse is never saved: from then on every
  // run would stop over it.
  auto check_folder = [&](const char* option, const std::string& folder) {
    if (!given(option) || folder.empty()) return;
    if (Status s = CheckResolvedFolder(folder); !s.ok()) logger.Fatal(s.message());
  };
  check_folder("logs", logs);
  if (given("sequence") && (sequence < kMinTransferSequence || sequence > kMaxTransferSequence))
    RefuseOutOfRange("Transfer sequence invalid", kMinTransferSequence, kMaxTransferSequence);
  if (given("keeplogs") && keeplogs < 0) RefuseOutOfRange("Days to keep log files invalid", 0, kNoUpperBound);
  if (given("managers") && (managers < kMinManagers || managers > kMaxManagers))
    RefuseOutOfRange("Max managers process invalid", kMinManagers, kMaxManagers);
  if (given("agents") && (agents < kMinTransferAgents || agents > kMaxTransferAgents))
    RefuseOutOfRange("Max transfer agents invalid", kMinTransferAgents, kMaxTransferAgents);
  if (given("deepfolderlist") && (deepfolderlist < 0 || deepfolderlist > kMaxDeepFolderList))
    RefuseOutOfRange("Deep of folders invalid", 0, kMaxDeepFolderList);
  if (given("configport") && !ValidPort(configport))
    RefuseOutOfRange("HTTP config listener port invalid", kMinPort, kMaxPort);
  if (given("proxyport") && !ValidPort(proxyport)) RefuseOutOfRange("Proxy server port invalid", kMinPort, kMaxPort);
  if (given("proxytype") && AsciiLower(proxytype) != "http")
    logger.Fatal("Proxy protocol type invalid (valid: http, the only type of proxy supported)");
  if (given("proxypassword"))
    proxy_password =
        EncryptPasswordOrExit(proxypassword, "Unable to encrypt proxy user password. Error: %s\n");
  check_folder("keys", keys);
  check_folder("temp", temp);

  {
    auto l = WriteRecords();
    if (given("key")) appConfig.PrivateKey = key;
    if (given("pwd")) appConfig.PrivateKeyPassword = key_password;
    if (given("authorized")) appConfig.AuthorizedKeys = authorized;
    if (given("logs") && !logs.empty()) appConfig.LogsFolder = logs;
    if (given("keeplogs")) appConfig.RemoveLogsAfter = keeplogs;
    if (given("managers")) appConfig.Managers = managers;
    if (given("agents")) appConfig.TransferAgents = agents;
    if (given("deepfolderlist")) appConfig.DeepFolderList = deepfolderlist;
    if (given("configaddress")) appConfig.HTTPConfigAddress = configaddress;
    if (given("configport")) appConfig.HTTPConfigPort = configport;
    if (given("proxyaddress")) appConfig.ProxyAddress = proxyaddress;
    if (given("proxyport")) appConfig.ProxyPort = proxyport;
    if (given("proxytls")) appConfig.ProxyTLSEnabled = proxytls;
    appConfig.ProxyType = "http";
    if (given("proxyuser")) appConfig.ProxyUser = proxyuser;
    if (given("proxypassword")) appConfig.ProxyPassword = proxy_password;
    if (given("keys") && !keys.empty()) appConfig.KeysFolder = keys;
    if (given("temp") && !temp.empty()) appConfig.TemporaryFolder = temp;
  }
  if (given("sequence")) {
    std::lock_guard l(appConfig.mu);
    appConfig.TransferSequence = sequence;
  }
  SaveConfiguration();
}

void processMailbox(const Args& args) {
  // The options' defaults are a new mailbox's, except that the
  // authentication methods are flags that are off unless given.
  const MailboxData fresh = NewMailboxData();
  FlagSet fs("mailbox");
  auto& name = fs.String("name", "", "mailbox name");
  auto& address = fs.String("address", "", "server address");
  auto& port = fs.Int("port", fresh.Port, "server port");
  auto& user = fs.String("user", "", "server user");
  auto& pwd = fs.Secret("pwd", "server user password");
  auto& secure = fs.Bool("secure", false, "enable validation of server public key");
  auto& keyauth = fs.Bool("keyauth", false, "enable public key authentication");
  auto& pwdauth = fs.Bool("pwdauth", false, "enable password authentication");
  auto& interval = fs.Int("interval", fresh.ConnectionInterval, "connection interval in minutes");
  auto& sessions = fs.Int("sessions", fresh.Sessions, "max transfer sessions");
  auto& protocol_option = fs.String("protocol", "SFTP", "connection protocol");
  auto& disable = fs.Bool("disable", false, "disable mailbox transfers");
  auto& useproxy = fs.Bool("useproxy", false, "use proxy server to connect to mailbox");
  fs.Parse(args);
  auto given = [&fs](const char* name) { return fs.Given(name); };

  // Stored as start and the folder commands look it up.
  name = MailboxName(name);
  if (name.empty()) logger.Fatal("Mailbox name not provided");
  RefuseBadName("Mailbox name", name, CheckMailboxName(name),
                Format("1 to %d characters, without ; and control characters", kMaxMailboxNameLength).c_str());
  if (given("address") && address.empty()) logger.Fatal("Address not provided");
  // A port of 0 connects nowhere: every run would fail.
  if (given("port") && !ValidPort(port)) RefuseOutOfRange("Port invalid", kMinPort, kMaxPort);
  if (given("user") && user.empty()) logger.Fatal("User not provided");
  if (given("user")) {
    RefuseBadName("User", user, CheckUserName(user),
                  Format("1 to %d characters, without control characters", kMaxUserLength).c_str());
  }
  if (given("interval") && (interval < kMinConnectionInterval || interval > kMaxConnectionInterval))
    RefuseOutOfRange("Connection interval invalid", kMinConnectionInterval, kMaxConnectionInterval);
  if (given("sessions") && (sessions < kMinSessions || sessions > kMaxSessions))
    RefuseOutOfRange("Max transfer sessions invalid", kMinSessions, kMaxSessions);
  std::string protocol = AsciiUpper(protocol_option);
  if (given("protocol") && protocol != "SFTP" && protocol != "HTTP")
    logger.Fatal("Connection protocol invalid (valid: SFTP or HTTP)");

  Result<std::shared_ptr<Mailbox>> existing = appConfig.Mailbox(name);
  if (!existing.ok()) {
    // A new mailbox takes every option, given or not, so the options'
    // defaults are the new record's defaults.
    MailboxData data;
    data.Name = name;
    data.Address = address;
    data.Port = port;
    data.User = user;
    if (!pwd.empty()) data.Password = EncryptPasswordOrExit(pwd, "Unable to encrypt password. Error: %s\n");
    data.ValidateHostKey = secure;
    data.PublicKeyAuthentication = keyauth;
    data.PasswordAuthentication = pwdauth;
    data.ConnectionInterval = interval;
    data.Sessions = sessions;
    data.Protocol = given("protocol") ? protocol : "SFTP";
    data.Disabled = disable;
    data.ConnectionByProxy = useproxy;
    if (Status s = appConfig.AddMailbox(std::make_shared<Mailbox>(std::move(data))); !s.ok())
      logger.Fatal(s.message());
  } else {
    std::shared_ptr<Mailbox> mb = *existing;
    // An empty password clears the stored one.
    std::string password;
    if (given("pwd") && !pwd.empty()) password = EncryptPasswordOrExit(pwd, "%s");
    auto l = WriteRecords();
    if (given("address")) mb->Address = address;
    if (given("port")) mb->Port = port;
    if (given("user")) mb->User = user;
    if (given("pwd")) mb->Password = password;
    if (given("secure")) mb->ValidateHostKey = secure;
    if (given("keyauth")) mb->PublicKeyAuthentication = keyauth;
    if (given("pwdauth")) mb->PasswordAuthentication = pwdauth;
    if (given("interval")) mb->ConnectionInterval = interval;
    if (given("sessions")) mb->Sessions = sessions;
    if (given("protocol")) mb->Protocol = protocol;
    if (given("disable")) mb->Disabled = disable;
    if (given("useproxy")) mb->ConnectionByProxy = useproxy;
  }
  SaveConfiguration();
}

}  // namespace qor
