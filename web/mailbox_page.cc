// The mailbox editor: creates, edits, renames and deletes one mailbox of
// appConfig.
#include <sys/stat.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/setting_checks.h"
#include "transfer/runtime.h"
#include "transfer/service.h"
#include "web/editor_pages.h"
#include "web/handlers.h"

namespace qor::web {

namespace {

// Whether there is a private key for public-key login: the setting names a
// file that exists. Jobs read the key the same way; without one, a mailbox
// with public-key login fails every run, password login or not.
bool PrivateKeyConfigured() {
  std::string path;
  {
    auto l = ReadRecords();
    path = appConfig.PrivateKey;
  }
  if (path.empty()) return false;
  Result<struct stat> st = Files().Stat(ExpandPath(path), FinalLink::kFollow, "");
  return st.ok() && S_ISREG(st->st_mode);
}

// What a new mailbox starts with: public-key login only where there is a
// key to log in with.
std::shared_ptr<Mailbox> NewMailbox() {
  auto mb = std::make_shared<Mailbox>(NewMailboxData());
  mb->PublicKeyAuthentication = PrivateKeyConfigured();
  return mb;
}

// The whole-number fields of the form, shown as typed after a refused save.
constexpr const char* kNumberFields[] = {"port", "sessions", "connectionInterval"};

// Reads the twelve fields of the form into m, which starts as a copy of
// the record edited; every refused field adds its message and keeps its
// value. Returns the number of refused fields.
int ReadMailbox(const Request& r, MailboxData& m, Messages& messages) {
  int errors = 0;
  auto refuse = [&](const std::string& field, std::string_view id, const std::vector<std::string>& args = {}) {
    messages.AddFieldErrorID(field, id, args);
    ++errors;
  };
  constexpr int64_t kNoFloor = std::numeric_limits<int64_t>::min();
  auto refuse_number = [&](const std::string& field, std::string_view id, int64_t min, int64_t max) {
    messages.AddFieldError(field, NumberRangeText(id, min, max));
    ++errors;
  };
  const PasswordDestination stored_for{m.Address, m.Port, m.User};
  // Trimmed as "qor mailbox -name" trims it, and held to the same rules.
  if (std::string name = MailboxName(r.Raw("name")); name.empty()) {
    refuse("name", "MailboxNameNotEntered");
  } else if (!CheckMailboxName(name).ok()) {
    refuse("name", "InvalidMailboxName", {std::to_string(kMaxMailboxNameLength)});
  } else {
    m.Name = name;
  }
  if (std::string address = r.Text("address"); !address.empty()) {
    m.Address = address;
  } else {
    refuse("address", "ServerAddressNotEntered");
  }
  // The ports that "qor mailbox -port" takes: 0 connects nowhere.
  if (auto port = r.Int("port"); port && *port >= kMinPort && *port <= kMaxPort) {
    m.Port = *port;
  } else {
    refuse_number("port", "InvalidServerPort", kMinPort, kMaxPort);
  }
  if (std::string user = r.Text("user"); user.empty()) {
    refuse("user", "UserNameNotEntered");
  } else if (!CheckUserName(user).ok()) {
    refuse("user", "InvalidUserName", {std::to_string(kMaxUserLength)});
  } else {
    m.User = user;
  }
  if (StoredPasswordRedirected(r.Raw("password"), m.Password, stored_for, {m.Address, m.Port, m.User})) {
    refuse("password", "MailboxPasswordNeededForNewServer");
  } else if (auto password = StoredPasswordFromForm(r.Raw("password"), m.Password); password.ok()) {
    m.Password = *password;
  } else {
    refuse("password", "FailedToEncrytMailboxPassword", {password.message()});
  }
  if (auto sessions = r.Int("sessions"); sessions && *sessions <= kMaxSessions) {
    m.Sessions = *sessions < kMinSessions ? kMinSessions : *sessions;
  } else {
    refuse_number("sessions", "InvalidMaxSessions", kNoFloor, kMaxSessions);
  }
  // The intervals that "qor mailbox -interval" takes: a mailbox of
  // interval 0 would run again as soon as each run ends.
  if (auto interval = r.Int("connectionInterval");
      interval && *interval >= kMinConnectionInterval && *interval <= kMaxConnectionInterval) {
    m.ConnectionInterval = *interval;
  } else {
    refuse_number("connectionInterval", "InvalidConnectionInterval", kMinConnectionInterval, kMaxConnectionInterval);
  }
  m.Disabled = r.Check("disabled");
  m.PasswordAuthentication = r.Check("passwordAuthentication");
  m.ValidateHostKey = r.Check("validateHostKey");
  m.PublicKeyAuthentication = r.Check("publicKeyAuthentication");
  m.ConnectionByProxy = r.Check("connectionByProxy");
  m.Protocol = "SFTP";
  // Saved all the same (the key may come later), but said beside the box.
  if (m.PublicKeyAuthentication && !PrivateKeyConfigured()) {
    messages.AddFieldWarningID("publicKeyAuthentication", "Alert", "PublicKeyLoginWithoutKey");
  }
  return errors;
}

// Writes the fields that the form edits from m into mb. The name, the
// schedule stamp and the folders keep their values in mb: others may be
// changing them.
void ApplyMailbox(MailboxData m, Mailbox& mb) {
  auto l = WriteRecords();
  m.Name = mb.Name;
  m.LastConnection = mb.LastConnection;
  m.SendFolders = std::move(mb.SendFolders);
  m.ReceiveFolders = std::move(mb.ReceiveFolders);
  static_cast<MailboxData&>(mb) = std::move(m);
}

// A refused change of the mailbox table: a name taken already is said in
// the page's language; any other error as the table reports it.
void AddTableError(const Status& s, const std::string& name, Messages& messages) {
  if (s.IsAlreadyExists()) {
    messages.AddID("Errors", "MailboxNameTaken", {name});
  } else {
    messages.Add("Errors", EscapeHTML(s.message()));
  }
}

void SetName(Mailbox& mb, const std::string& name) {
  auto l = WriteRecords();
  mb.Name = name;
}

// What the page shows after a refused save: the form as it was sent, in a
// record that is stored nowhere (the numbers as typed go to "Typed"). The
// password stays the stored one (shown as its page token; none for a new
// mailbox): a token that stood for a password typed but never stored would
// keep the old one when the form comes back.
std::shared_ptr<Mailbox> AsTyped(const Request& r, MailboxData edited, const std::string& stored_password) {
  edited.Name = r.Text("name");
  edited.Address = r.Text("address");
  edited.Password = stored_password;
  return std::make_shared<Mailbox>(std::move(edited));
}

// The save: record is the live mailbox stored under mid, or a new record
// (mid empty) that is added to the table when the form is accepted. Once
// the record is stored under its new name, the form names it by that name.
void SaveMailbox(const Request& request, const std::string& mid, const std::shared_ptr<Mailbox>& record,
                 PageData& data, tmpl::Map& rec) {
  Messages& messages = data.messages;
  MailboxData edited = Snapshot(*record);
  const std::string stored_password = edited.Password;
  auto refused = [&] {
    rec["Mailbox"] = tmpl::Value::Record(AsTyped(request, edited, stored_password));
    data.values["Typed"] = TypedFields(request, kNumberFields);
  };
  // A form shown before another save of this mailbox would undo that save.
  const std::string revision = request.Raw("revision");
  const bool stale = !mid.empty() && !revision.empty() && revision != MailboxRevision(edited);
  if (stale) messages.AddID("Errors", "MailboxChangedMeanwhile", {mid});
  if (ReadMailbox(request, edited, messages) > 0 || stale) {
    refused();
    return;
  }

  if (!mid.empty()) {
    if (edited.Name != mid) {
      // The same record moves to its new key and keeps running there.
      SetName(*record, edited.Name);
      if (Status s = appConfig.UpdateMailbox(mid, record); !s.ok()) {
        SetName(*record, mid);
        AddTableError(s, edited.Name, messages);
        refused();
        return;
      }
    }
    ApplyMailbox(edited, *record);
  } else {
    ApplyMailbox(edited, *record);
    SetName(*record, edited.Name);
    if (Status s = appConfig.AddMailbox(record); !s.ok()) {
      AddTableError(s, edited.Name, messages);
      refused();
      return;
    }
    // In service mode the new mailbox joins the cycle through its first
    // scheduled job.
    QueueInService(record);
  }
  rec["FilterMailbox"] = tmpl::Value::String(edited.Name);
  if (SaveAndReport(messages)) {
    messages.AddID("Success", "MailboxSavedSuccessfully", {edited.Name});
    data.redirect = PageAddress("/mailboxconfig", {{"mid", edited.Name}});
  }
}

void DeleteMailbox(const std::string& mid, PageData& data, tmpl::Map& rec) {
  Messages& messages = data.messages;
  if (mid.empty()) {
    messages.AddID("Alert", "MailboxNotEntered");
    return;
  }
  if (Status s = appConfig.DeleteMailbox(mid); !s.ok()) {
    messages.Add("Errors", EscapeHTML(s.message()));
    return;
  }
  if (SaveAndReport(messages)) {
    // The removed mailbox is gone from the page too: it offers the form of a
    // new mailbox, which has nothing to delete and no folders.
    rec["FilterMailbox"] = tmpl::Value::String("");
    rec["Mailbox"] = tmpl::Value::Record(NewMailbox());
    messages.AddID("Success", "MailboxDeletedSuccessfully", {mid});
    data.redirect = "/mailboxconfig";
  }
}

}  // namespace

Page MailboxConfigPage(const Request& request) {
  Page page{"MailboxConfig", {}};
  PageData& data = page.data;
  data.title_id = "MailboxSettings";
  tmpl::Map rec;
  std::string mid = request.Text("mid");
  rec["FilterMailbox"] = tmpl::Value::String(mid);

  std::shared_ptr<Mailbox> record;
  if (mid.empty()) {
    record = NewMailbox();
  } else if (auto found = appConfig.Mailbox(mid); found.ok()) {
    record = *found;
    SetName(*record, mid);
  } else {
    data.messages.AddID("Errors", "MailboxNotFound", {mid});
  }

  if (record) {
    rec["Mailbox"] = tmpl::Value::Record(record);
    if (!mid.empty()) rec["Revision"] = tmpl::Value::String(MailboxRevision(Snapshot(*record)));
    if (request.method == "POST") {
      std::string op = request.Raw("op");
      if (op == "save") {
        SaveMailbox(request, mid, record, data, rec);
      } else if (op == "delete") {
        DeleteMailbox(mid, data, rec);
      } else {
        data.messages.AddID("Errors", "OperationNotSupported", {op});
      }
    }
  }
  data.values["Record"] = tmpl::Value::MapOf(std::move(rec));
  return page;
}

void handlerMailboxConfig(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  RunOnce(request, response, [&](Response& answer) { Answer(request, answer, MailboxConfigPage(request)); });
}

}  // namespace qor::web
