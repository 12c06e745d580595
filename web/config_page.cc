// The settings page: the general settings of appConfig.
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/app.h"
#include "core/config.h"
#include "core/helpers.h"
#include "core/languages.h"
#include "web/editor_pages.h"
#include "web/handlers.h"
#include "web/records.h"

namespace qor::web {

namespace {

// The settings the form edits, in the order the form is read.
struct Settings {
  std::string HTTPConfigAddress;
  int64_t HTTPConfigPort = 0;
  int64_t TransferSequence = 0;
  int64_t Managers = 0;
  int64_t TransferAgents = 0;
  int64_t TransferRecords = 0;
  int64_t DeepFolderList = 0;
  std::string TemporaryFolder;
  bool DisableAutoupdate = false;
  std::string KeysFolder;
  std::string PrivateKey;
  std::string AuthorizedKeys;
  std::string PrivateKeyPassword;
  std::string ProxyAddress;
  int64_t ProxyPort = 0;
  std::string ProxyType;
  bool ProxyTLSEnabled = false;
  std::string ProxyUser;
  std::string ProxyPassword;
  std::string LogsFolder;
  int64_t RemoveLogsAfter = 0;
  std::string Language;
};

// Reads the form into s; every refused field adds its message and leaves
// its value as it was. Returns the number of refused fields.
int ReadSettings(const Request& r, Settings& s, Messages& m) {
  int errors = 0;
  auto refuse = [&](std::string_view id, const std::vector<std::string>& args = {}) {
    m.AddID("Errors", id, args);
    ++errors;
  };
  const PasswordDestination proxy_stored_for{s.ProxyAddress, s.ProxyPort, s.ProxyUser};
  // A whole number from min to max, or its message.
  auto number = [&](std::string_view field, int64_t min, int64_t& into, std::string_view id,
                    int64_t max = std::numeric_limits<int64_t>::max()) {
    std::optional<int64_t> v = r.Int(field);
    if (v && *v >= min && *v <= max) {
      into = *v;
    } else {
      refuse(id);
    }
  };

  s.HTTPConfigAddress = r.Text("httpConfigAddress");
  if (s.HTTPConfigAddress.empty()) s.HTTPConfigAddress = "0.0.0.0";
  number("httpConfigPort", 0, s.HTTPConfigPort, "InvalidHTTPConfigPort");
  number("transferSequence", 0, s.TransferSequence, "InvalidTransferSequence");
  number("managers", 1, s.Managers, "InvalidTransferManagers", kMaxManagers);
  number("transferAgents", 1, s.TransferAgents, "InvalidTransferAgents", kMaxTransferAgents);
  number("transferRecords", 10, s.TransferRecords, "InvalidTransferRecords", kMaxTransferRecords);
  number("deepFolderList", 0, s.DeepFolderList, "InvalidFileDeepList");
  s.TemporaryFolder = r.Text("temporaryFolder");
  if (s.TemporaryFolder.empty()) s.TemporaryFolder = "$Path/Temp";
  s.DisableAutoupdate = r.Check("disableAutoupdate");
  s.KeysFolder = r.Text("keysFolder");
  if (s.KeysFolder.empty()) s.KeysFolder = "$Path/Keys";
  s.PrivateKey = r.Text("privateKey");
  s.AuthorizedKeys = r.Text("authorizedKeys");
  if (auto p = StoredPasswordFromForm(r.Raw("privateKeyPassword"), s.PrivateKeyPassword); p.ok()) {
    s.PrivateKeyPassword = *p;
  } else {
    refuse("FailedToEncryptPrivateKey", {p.message()});
  }
  s.ProxyAddress = r.Raw("proxyAddress");
  number("proxyPort", 0, s.ProxyPort, "InvalidProxyServerPort");
  if (AsciiLower(r.Text("proxyType")) == "http") {
    s.ProxyType = "http";
  } else {
    refuse("ProxyAuthenticationTypeNotSuported");
  }
  s.ProxyTLSEnabled = r.Check("proxyTLSEnabled");
  s.ProxyUser = r.Text("proxyUser");
  if (StoredPasswordRedirected(r.Raw("proxyPassword"), s.ProxyPassword, proxy_stored_for,
                               {s.ProxyAddress, s.ProxyPort, s.ProxyUser})) {
    refuse("ProxyPasswordNeededForNewProxy");
  } else if (auto p = StoredPasswordFromForm(r.Raw("proxyPassword"), s.ProxyPassword); p.ok()) {
    s.ProxyPassword = *p;
  } else {
    refuse("FailedToEncrytProxyPassword", {p.message()});
  }
  std::string logs = r.Text("logFilesPath");
  // A path with a NUL byte would be cut there: it counts as not entered.
  if (!logs.empty() && logs.find('\0') == std::string::npos) {
    s.LogsFolder = logs;
  } else {
    refuse("LogFolderNotEntered");
  }
  number("removeLogsAfter", 0, s.RemoveLogsAfter, "InvalidLogFileDaysToRemove");
  if (auto code = FindLanguage(r.Text("language"))) {
    s.Language = std::string(*code);
  } else {
    refuse("InvalidLanguage");
  }
  return errors;
}

void Apply(const Settings& s, Config& c) {
  // TransferSequence belongs to the Config mutex; the records lock comes
  // after it.
  std::lock_guard sequence(c.mu);
  c.TransferSequence = s.TransferSequence;
  auto l = WriteRecords();
  c.HTTPConfigAddress = s.HTTPConfigAddress;
  c.HTTPConfigPort = s.HTTPConfigPort;
  c.Managers = s.Managers;
  c.TransferAgents = s.TransferAgents;
  c.TransferRecords = s.TransferRecords;
  c.DeepFolderList = s.DeepFolderList;
  c.TemporaryFolder = s.TemporaryFolder;
  c.DisableAutoupdate = s.DisableAutoupdate;
  c.KeysFolder = s.KeysFolder;
  c.PrivateKey = s.PrivateKey;
  c.AuthorizedKeys = s.AuthorizedKeys;
  c.PrivateKeyPassword = s.PrivateKeyPassword;
  c.ProxyAddress = s.ProxyAddress;
  c.ProxyPort = s.ProxyPort;
  c.ProxyType = s.ProxyType;
  c.ProxyTLSEnabled = s.ProxyTLSEnabled;
  c.ProxyUser = s.ProxyUser;
  c.ProxyPassword = s.ProxyPassword;
  c.LogsFolder = s.LogsFolder;
  c.RemoveLogsAfter = s.RemoveLogsAfter;
  c.Language = s.Language;
}

// What the page shows after a refused save: the settings in force with the
// form as it was sent over them, the refused values too where a field can
// hold them, in a record that is not the configuration. s is the form as
// read; the stored passwords stay the stored ones (shown as their page
// tokens), since a token must never stand for a password that was not
// stored.
tmpl::Value AsTyped(const Request& r, const Settings& s) {
  auto shown = std::make_shared<Config>();
  {
    std::lock_guard sequence(appConfig.mu);
    auto l = ReadRecords();
    static_cast<ConfigData&>(*shown) = appConfig;
  }
  shown->Mailboxes.reset();
  auto number = [&r](std::string_view field, int64_t& into) {
    if (auto v = r.Int(field)) into = *v;
  };
  shown->HTTPConfigAddress = s.HTTPConfigAddress;
  number("httpConfigPort", shown->HTTPConfigPort);
  number("transferSequence", shown->TransferSequence);
  number("managers", shown->Managers);
  number("transferAgents", shown->TransferAgents);
  number("transferRecords", shown->TransferRecords);
  number("deepFolderList", shown->DeepFolderList);
  shown->TemporaryFolder = s.TemporaryFolder;
  shown->DisableAutoupdate = s.DisableAutoupdate;
  shown->KeysFolder = s.KeysFolder;
  shown->PrivateKey = s.PrivateKey;
  shown->AuthorizedKeys = s.AuthorizedKeys;
  shown->ProxyAddress = s.ProxyAddress;
  number("proxyPort", shown->ProxyPort);
  if (!s.ProxyType.empty()) shown->ProxyType = s.ProxyType;
  shown->ProxyTLSEnabled = s.ProxyTLSEnabled;
  shown->ProxyUser = s.ProxyUser;
  shown->LogsFolder = r.Text("logFilesPath");
  number("removeLogsAfter", shown->RemoveLogsAfter);
  if (!s.Language.empty()) shown->Language = s.Language;
  RegisterModelRecords();
  return tmpl::Value::Record(shown);
}

}  // namespace

bool SaveAndReport(Messages& messages) {
  Status saved = appConfig.Save(configPath);
  if (!saved.ok()) messages.Add("Errors", EscapeHTML(saved.message()));
  return saved.ok();
}

Page ConfigPage(const Request& request) {
  Page page{"Config", {}};
  PageData& data = page.data;
  data.title_id = "Settings";
  data.values["Config"] = ConfigValue();
  if (request.method == "POST") {
    std::string op = request.Raw("op");
    if (op == "save") {
      Settings s;
      {
        // The stored passwords are what an unchanged password field keeps,
        // for the proxy only while it stays where it was; every other field
        // is taken from the form or refused.
        auto l = ReadRecords();
        s.PrivateKeyPassword = appConfig.PrivateKeyPassword;
        s.ProxyPassword = appConfig.ProxyPassword;
        s.ProxyAddress = appConfig.ProxyAddress;
        s.ProxyPort = appConfig.ProxyPort;
        s.ProxyUser = appConfig.ProxyUser;
      }
      if (ReadSettings(request, s, data.messages) == 0) {
        Apply(s, appConfig);
        if (SaveAndReport(data.messages)) data.messages.AddID("Success", "ConfigSavedSuccessfully");
      } else {
        data.values["Config"] = AsTyped(request, s);
      }
    } else {
      data.messages.AddID("Errors", "OperationNotSupported", {op});
    }
  }
  data.values["Languages"] = LanguagesValue();
  return page;
}

void handlerConfig(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  Render(response, ConfigPage(request));
}

}  // namespace qor::web
