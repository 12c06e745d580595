// The settings page: the general settings of appConfig.
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "core/helpers.h"
#include "core/languages.h"
#include "web/editor_pages.h"
#include "web/handlers.h"
#include "web/records.h"

namespace qor::web {

namespace {

// The numbers of the form as typed, refused ones too: after a refused save
// the page shows them where they were typed.
using TypedNumbers = std::vector<std::pair<int64_t ConfigData::*, int64_t>>;

// Reads the form into s, a snapshot of the settings in force; every refused
// field adds its message and leaves its value as it was. Returns the number
// of refused fields.
int ReadSettings(const Request& r, ConfigData& s, TypedNumbers& typed, Messages& m) {
  int errors = 0;
  auto refuse = [&](std::string_view id, const std::vector<std::string>& args = {}) {
    m.AddID("Errors", id, args);
    ++errors;
  };
  const PasswordDestination proxy_stored_for{s.ProxyAddress, s.ProxyPort, s.ProxyUser};
  // A whole number from min to max, or its message.
  auto number = [&](std::string_view field, int64_t min, int64_t ConfigData::*into, std::string_view id,
                    int64_t max = std::numeric_limits<int64_t>::max()) {
    std::optional<int64_t> v = r.Int(field);
    if (v) typed.emplace_back(into, *v);
    if (v && *v >= min && *v <= max) {
      s.*into = *v;
    } else {
      refuse(id);
    }
  };

  s.HTTPConfigAddress = r.Text("httpConfigAddress");
  if (s.HTTPConfigAddress.empty()) s.HTTPConfigAddress = "0.0.0.0";
  number("httpConfigPort", 0, &ConfigData::HTTPConfigPort, "InvalidHTTPConfigPort");
  number("transferSequence", 0, &ConfigData::TransferSequence, "InvalidTransferSequence");
  number("managers", 1, &ConfigData::Managers, "InvalidTransferManagers", kMaxManagers);
  number("transferAgents", 1, &ConfigData::TransferAgents, "InvalidTransferAgents", kMaxTransferAgents);
  number("transferRecords", 10, &ConfigData::TransferRecords, "InvalidTransferRecords", kMaxTransferRecords);
  number("deepFolderList", 0, &ConfigData::DeepFolderList, "InvalidFileDeepList", kMaxDeepFolderList);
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
  number("proxyPort", 0, &ConfigData::ProxyPort, "InvalidProxyServerPort");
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
  number("removeLogsAfter", 0, &ConfigData::RemoveLogsAfter, "InvalidLogFileDaysToRemove");
  if (auto code = FindLanguage(r.Text("language"))) {
    s.Language = std::string(*code);
  } else {
    refuse("InvalidLanguage");
  }
  return errors;
}

// Stores the form's settings in c. The fields that the page does not edit
// keep their values in c: the version, first execution, the last update
// check and the mailbox table, which others may have changed meanwhile.
void Apply(ConfigData s, Config& c) {
  std::lock_guard table(c.mu);
  auto l = WriteRecords();
  s.Version = c.Version;
  s.FirstExecution = c.FirstExecution;
  s.LastUpdateCheck = c.LastUpdateCheck;
  s.Mailboxes = std::move(c.Mailboxes);
  static_cast<ConfigData&>(c) = std::move(s);
}

// What the page shows after a refused save: the form as it was read over
// the settings in force, with the numbers and the logs folder as typed, the
// refused ones too, in a record that is not the configuration. The stored
// passwords stay the stored ones (shown as their page tokens), since a token
// must never stand for a password that was not stored.
tmpl::Value AsTyped(const Request& r, ConfigData s, const TypedNumbers& typed, const ConfigData& stored) {
  for (const auto& [field, value] : typed) s.*field = value;
  s.LogsFolder = r.Text("logFilesPath");
  s.PrivateKeyPassword = stored.PrivateKeyPassword;
  s.ProxyPassword = stored.ProxyPassword;
  s.Mailboxes.reset();
  RegisterModelRecords();
  return tmpl::Value::Record(std::make_shared<Config>(std::move(s)));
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
      // The stored passwords are what an unchanged password field keeps,
      // for the proxy only while it stays where it was; every other field
      // is taken from the form or refused.
      const ConfigData stored = Snapshot(appConfig);
      ConfigData s = stored;
      TypedNumbers typed;
      if (ReadSettings(request, s, typed, data.messages) == 0) {
        Apply(std::move(s), appConfig);
        if (SaveAndReport(data.messages)) data.messages.AddID("Success", "ConfigSavedSuccessfully");
      } else {
        data.values["Config"] = AsTyped(request, std::move(s), typed, stored);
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
