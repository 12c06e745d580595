// The settings page: the general settings of appConfig.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/html_escape.h"
#include "core/languages.h"
#include "web/editor_pages.h"
#include "web/handlers.h"
#include "web/model_records.h"

namespace qor::web {

namespace {

// The field of the transfer sequence as the page showed it: a save stores
// the field only when the user changed it, since jobs move the sequence on
// while the page is open.
constexpr const char* kShownSequence = "shownTransferSequence";

// The whole-number fields of the form: after a refused save the page shows
// each as it was typed (Typed), a cleared one empty.
constexpr const char* kNumberFields[] = {"httpConfigPort", "transferSequence", "managers", "transferAgents",
                                         "transferRecords", "deepFolderList", "proxyPort", "removeLogsAfter"};

// Reads the form into s, a snapshot of the settings in force; every refused
// field adds its message and leaves its value as it was. Returns the number
// of refused fields.
int ReadSettings(const Request& r, ConfigData& s, Messages& m) {
  int errors = 0;
  auto refuse = [&](const std::string& field, std::string_view id, const std::vector<std::string>& args = {}) {
    m.AddFieldErrorID(field, id, args);
    ++errors;
  };
  const PasswordDestination proxy_stored_for{s.ProxyAddress, s.ProxyPort, s.ProxyUser};
  // A whole number from min to max, or its message.
  auto number = [&](std::string_view field, int64_t min, int64_t ConfigData::*into, std::string_view id,
                    int64_t max = kNoUpperBound) {
    std::optional<int64_t> v = r.Int(field);
    if (v && *v >= min && *v <= max) {
      s.*into = *v;
    } else {
      m.AddFieldError(std::string(field), NumberRangeText(id, min, max));
      ++errors;
    }
  };

  s.HTTPConfigAddress = r.Text("httpConfigAddress");
  if (s.HTTPConfigAddress.empty()) s.HTTPConfigAddress = "0.0.0.0";
  // The ports that "config -configport" takes; each is the port listened
  // on from the next start.
  number("httpConfigPort", kMinPort, &ConfigData::HTTPConfigPort, "InvalidHTTPConfigPort", kMaxPort);
  // The sequence numbers the jobs' processes ($Process of the commands run
  // after a transfer): set back, it would number processes again. The
  // field shown and left as it was keeps the sequence that jobs reached
  // meanwhile (ConfigPage).
  const std::string shown_sequence = r.Raw(kShownSequence);
  if (shown_sequence.empty() || shown_sequence != r.Raw("transferSequence")) {
    number("transferSequence", s.TransferSequence, &ConfigData::TransferSequence, "InvalidTransferSequence",
           kMaxTransferSequence);
  }
  number("managers", kMinManagers, &ConfigData::Managers, "InvalidTransferManagers", kMaxManagers);
  number("transferAgents", kMinTransferAgents, &ConfigData::TransferAgents, "InvalidTransferAgents",
         kMaxTransferAgents);
  number("transferRecords", kMinTransferRecords, &ConfigData::TransferRecords, "InvalidTransferRecords",
         kMaxTransferRecords);
  number("deepFolderList", 0, &ConfigData::DeepFolderList, "InvalidFileDeepList", kMaxDeepFolderList);
  // A folder that start-up would refuse is never saved: from then on every
  // start would stop over it. One saved before is judged at each start.
  auto folder = [&](const char* field, std::string value, std::string ConfigData::*into) {
    if (value != s.*into) {
      if (Status st = CheckResolvedFolder(value); !st.ok()) {
        refuse(field, "FolderNotUsable", {st.message()});
        return;
      }
    }
    s.*into = std::move(value);
  };
  std::string temporary = r.Text("temporaryFolder");
  folder("temporaryFolder", temporary.empty() ? kDefaultTemporaryFolder : temporary, &ConfigData::TemporaryFolder);
  s.DisableAutoupdate = r.Check("disableAutoupdate");
  std::string keys = r.Text("keysFolder");
  folder("keysFolder", keys.empty() ? kDefaultKeysFolder : keys, &ConfigData::KeysFolder);
  s.PrivateKey = r.Text("privateKey");
  s.AuthorizedKeys = r.Text("authorizedKeys");
  if (auto p = StoredPasswordFromForm(r.Raw("privateKeyPassword"), s.PrivateKeyPassword); p.ok()) {
    s.PrivateKeyPassword = *p;
  } else {
    refuse("privateKeyPassword", "FailedToEncryptPrivateKey", {p.message()});
  }
  s.ProxyAddress = r.Raw("proxyAddress");
  number("proxyPort", kUnsetPort, &ConfigData::ProxyPort, "InvalidProxyServerPort", kMaxPort);
  if (AsciiLower(r.Text("proxyType")) == "http") {
    s.ProxyType = "http";
  } else {
    refuse("proxyType", "ProxyAuthenticationTypeNotSuported");
  }
  s.ProxyTLSEnabled = r.Check("proxyTLSEnabled");
  s.ProxyUser = r.Text("proxyUser");
  if (StoredPasswordRedirected(r.Raw("proxyPassword"), s.ProxyPassword, proxy_stored_for,
                               {s.ProxyAddress, s.ProxyPort, s.ProxyUser})) {
    refuse("proxyPassword", "ProxyPasswordNeededForNewProxy");
  } else if (auto p = StoredPasswordFromForm(r.Raw("proxyPassword"), s.ProxyPassword); p.ok()) {
    s.ProxyPassword = *p;
  } else {
    refuse("proxyPassword", "FailedToEncrytProxyPassword", {p.message()});
  }
  std::string logs = r.Text("logFilesPath");
  // A path with a NUL byte would be cut there: it counts as not entered.
  if (!logs.empty() && logs.find('\0') == std::string::npos) {
    folder("logFilesPath", logs, &ConfigData::LogsFolder);
  } else {
    refuse("logFilesPath", "LogFolderNotEntered");
  }
  number("removeLogsAfter", 0, &ConfigData::RemoveLogsAfter, "InvalidLogFileDaysToRemove");
  if (auto code = FindLanguage(r.Text("language"))) {
    s.Language = std::string(*code);
  } else {
    refuse("language", "InvalidLanguage");
  }
  return errors;
}

// Stores the form's settings in c. The fields that the page does not edit
// keep their values in c: the version, first execution, the last update
// check and the mailbox table, which others may have changed meanwhile.
// The transfer sequence never goes back: jobs may have taken numbers since
// the form was read.
void Apply(ConfigData s, Config& c) {
  std::lock_guard table(c.mu);
  auto l = WriteRecords();
  s.TransferSequence = std::max(s.TransferSequence, c.TransferSequence);
  s.Version = c.Version;
  s.FirstExecution = c.FirstExecution;
  s.LastUpdateCheck = c.LastUpdateCheck;
  s.Mailboxes = std::move(c.Mailboxes);
  static_cast<ConfigData&>(c) = std::move(s);
}

// What the page shows after a refused save: the form as it was read over
// the settings in force, with the folders as typed, in a record that is
// not the configuration (the numbers as typed go to "Typed"). The
// stored passwords stay the stored ones (shown as their page tokens), since
// a token must never stand for a password that was not stored.
tmpl::Value AsTyped(const Request& r, ConfigData s, const ConfigData& stored) {
  s.LogsFolder = r.Text("logFilesPath");
  if (std::string typed = r.Text("temporaryFolder"); !typed.empty()) s.TemporaryFolder = typed;
  if (std::string typed = r.Text("keysFolder"); !typed.empty()) s.KeysFolder = typed;
  s.PrivateKeyPassword = stored.PrivateKeyPassword;
  s.ProxyPassword = stored.ProxyPassword;
  s.Mailboxes.reset();
  RegisterModelRecords();
  return tmpl::Value::Record(std::make_shared<Config>(std::move(s)));
}

// The stored fields of r that the revision covers, as one text: every text,
// number, switch and list of texts but those named in skip.
template <typename R>
std::string FieldsText(const R& r, const std::vector<RecordField<R>>& fields,
                       std::initializer_list<std::string_view> skip = {}) {
  std::string text;
  for (const RecordField<R>& f : fields) {
    if (std::find(skip.begin(), skip.end(), f.name) != skip.end()) continue;
    std::visit(
        [&](auto member) {
          using T = std::decay_t<decltype(r.*member)>;
          std::string value;
          if constexpr (std::is_same_v<T, std::string>) {
            value = r.*member;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            value = std::to_string(r.*member);
          } else if constexpr (std::is_same_v<T, bool>) {
            value = r.*member ? "1" : "0";
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            for (const std::string& v : r.*member) value += v + '\n';
          } else {
            return;  // dates, folders and mailboxes are not what the forms edit
          }
          text += std::string(f.name) + '=' + std::to_string(value.size()) + ':' + value + '\n';
        },
        f.member);
  }
  return text;
}

}  // namespace

std::string SettingsRevision(const ConfigData& settings) {
  return Revision(FieldsText(settings, ConfigFields(), {"TransferSequence", "Version", "FirstExecution"}));
}
std::string MailboxRevision(const MailboxData& mailbox) { return Revision(FieldsText(mailbox, MailboxFields())); }
std::string FolderRevision(const SenderFolder& folder) { return Revision(FieldsText(folder, SenderFolderFields())); }
std::string FolderRevision(const ReceiveFolder& folder) {
  return Revision(FieldsText(folder, ReceiveFolderFields()));
}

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
  ConfigData shown = Snapshot(appConfig);
  if (request.method == "POST") {
    std::string op = request.Raw("op");
    if (op == "save") {
      // The stored passwords are what an unchanged password field keeps,
      // for the proxy only while it stays where it was; every other field
      // is taken from the form or refused.
      const ConfigData stored = shown;
      ConfigData s = stored;
      const std::string revision = request.Raw("revision");
      // Forms of this page carry the revision they show: one shown before
      // another save would undo that save's changes in silence.
      const bool stale = !revision.empty() && revision != SettingsRevision(stored);
      if (stale) data.messages.AddID("Errors", "SettingsChangedMeanwhile");
      const int refused = ReadSettings(request, s, data.messages);
      if (refused == 0 && !stale) {
        Apply(std::move(s), appConfig);
        if (SaveAndReport(data.messages)) {
          data.messages.AddID("Success", "ConfigSavedSuccessfully");
          data.redirect = "/config";
        }
        return page;
      }
      data.values["Config"] = AsTyped(request, std::move(s), stored);
      data.values["Typed"] = TypedFields(request, kNumberFields);
      data.values["ShownTransferSequence"] = tmpl::Value::String(request.Raw(kShownSequence));
    } else {
      data.messages.AddID("Errors", "OperationNotSupported", {op});
    }
  }
  data.values["Languages"] = LanguagesValue();
  data.values["Revision"] = tmpl::Value::String(SettingsRevision(Snapshot(appConfig)));
  if (data.values.count("ShownTransferSequence") == 0) {
    data.values["ShownTransferSequence"] = tmpl::Value::String(std::to_string(shown.TransferSequence));
  }
  return page;
}

void handlerConfig(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  RunOnce(request, response, [&](Response& answer) { Answer(request, answer, ConfigPage(request)); });
}

}  // namespace qor::web
