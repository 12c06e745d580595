// The mailbox editor: creates, edits, renames and deletes one mailbox of
// appConfig.
#include <memory>
#include <string>

#include "core/app.h"
#include "core/config.h"
#include "transfer/runtime.h"
#include "transfer/service.h"
#include "web/editor_pages.h"
#include "web/handlers.h"

namespace qor::web {

namespace {

// What a new mailbox starts with.
std::shared_ptr<Mailbox> NewMailbox() {
  auto mb = std::make_shared<Mailbox>();
  mb->Port = 22;
  mb->ConnectionInterval = 10;
  mb->Sessions = 4;
  mb->PasswordAuthentication = true;
  mb->PublicKeyAuthentication = true;
  return mb;
}

// Reads the twelve fields of the form into m, which starts as a copy of
// the record edited; every refused field adds its message and keeps its
// value. Returns the number of refused fields.
int ReadMailbox(const Request& r, MailboxData& m, Messages& messages) {
  int errors = 0;
  auto refuse = [&](std::string_view id, const std::vector<std::string>& args = {}) {
    messages.AddID("Errors", id, args);
    ++errors;
  };
  const PasswordDestination stored_for{m.Address, m.Port, m.User};
  if (std::string name = r.Text("name"); !name.empty()) {
    m.Name = name;
  } else {
    refuse("UserNameNotEntered");
  }
  if (std::string address = r.Text("address"); !address.empty()) {
    m.Address = address;
  } else {
    refuse("ServerAddressNotEntered");
  }
  if (auto port = r.Int("port"); port && *port >= 0) {
    m.Port = *port;
  } else {
    refuse("InvalidServerPort");
  }
  m.User = r.Text("user");
  if (StoredPasswordRedirected(r.Raw("password"), m.Password, stored_for, {m.Address, m.Port, m.User})) {
    refuse("MailboxPasswordNeededForNewServer");
  } else if (auto password = StoredPasswordFromForm(r.Raw("password"), m.Password); password.ok()) {
    m.Password = *password;
  } else {
    refuse("FailedToEncrytMailboxPassword", {password.message()});
  }
  if (auto sessions = r.Int("sessions"); sessions && *sessions <= kMaxSessions) {
    m.Sessions = *sessions < 1 ? 1 : *sessions;
  } else {
    refuse("InvalidMaxSessions");
  }
  // A negative interval is ignored without a message.
  if (auto interval = r.Int("connectionInterval")) {
    if (*interval >= 0) m.ConnectionInterval = *interval;
  } else {
    refuse("InvalidConnectionInterval");
  }
  m.Disabled = r.Check("disabled");
  m.PasswordAuthentication = r.Check("passwordAuthentication");
  m.ValidateHostKey = r.Check("validateHostKey");
  m.PublicKeyAuthentication = r.Check("publicKeyAuthentication");
  m.ConnectionByProxy = r.Check("connectionByProxy");
  m.Protocol = "SFTP";
  return errors;
}

// Writes the fields that the form edits from m into mb (not the name, the
// schedule stamp or the folders, which others may be changing).
void ApplyMailbox(const MailboxData& m, Mailbox& mb) {
  auto l = WriteRecords();
  mb.Address = m.Address;
  mb.Port = m.Port;
  mb.User = m.User;
  mb.Password = m.Password;
  mb.Sessions = m.Sessions;
  mb.ConnectionInterval = m.ConnectionInterval;
  mb.Disabled = m.Disabled;
  mb.PasswordAuthentication = m.PasswordAuthentication;
  mb.ValidateHostKey = m.ValidateHostKey;
  mb.PublicKeyAuthentication = m.PublicKeyAuthentication;
  mb.ConnectionByProxy = m.ConnectionByProxy;
  mb.Protocol = m.Protocol;
}

void SetName(Mailbox& mb, const std::string& name) {
  auto l = WriteRecords();
  mb.Name = name;
}

// The save: record is the live mailbox stored under mid, or a new record
// (mid empty) that is added to the table when the form is accepted.
void SaveMailbox(const Request& request, const std::string& mid, const std::shared_ptr<Mailbox>& record,
                 PageData& data) {
  Messages& messages = data.messages;
  MailboxData edited;
  {
    auto l = ReadRecords();
    edited = *record;
  }
  if (ReadMailbox(request, edited, messages) > 0) {
    // A new record is nobody's yet: it shows what was accepted, except the
    // password. It is stored nowhere, so the page's token, sent back, would
    // stand for no password at all; the field shows empty instead.
    if (mid.empty()) {
      edited.Password = "";
      ApplyMailbox(edited, *record);
      SetName(*record, edited.Name);
    }
    return;
  }

  if (!mid.empty()) {
    if (edited.Name != mid) {
      // The same record moves to its new key and keeps running there.
      SetName(*record, edited.Name);
      if (Status s = appConfig.UpdateMailbox(mid, record); !s.ok()) {
        SetName(*record, mid);
        messages.Add("Errors", EscapeHTML(s.message()));
        return;
      }
    }
    ApplyMailbox(edited, *record);
  } else {
    ApplyMailbox(edited, *record);
    SetName(*record, edited.Name);
    if (Status s = appConfig.AddMailbox(record); !s.ok()) {
      messages.Add("Errors", EscapeHTML(s.message()));
      return;
    }
    // In service mode the new mailbox joins the cycle through its first
    // scheduled job.
    QueueInService(record);
  }
  if (SaveAndReport(messages)) messages.AddID("Success", "MailboxSavedSuccessfully", {edited.Name});
}

void DeleteMailbox(const std::string& mid, const Mailbox& record, PageData& data, tmpl::Map& rec) {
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
    rec["FilterMailbox"] = tmpl::Value::String("");
    // The page still shows the removed mailbox, but as a copy without its
    // password: a save from this form creates a new mailbox, where the
    // page's password token would stand for no password at all.
    std::shared_ptr<Mailbox> shown = record.Clone();
    {
      auto l = WriteRecords();
      shown->Password.clear();
    }
    rec["Mailbox"] = tmpl::Value::Record(shown);
    messages.AddID("Success", "MailboxDeletedSuccessfully", {mid});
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
    if (request.method == "POST") {
      std::string op = request.Raw("op");
      if (op == "save") {
        SaveMailbox(request, mid, record, data);
      } else if (op == "delete") {
        DeleteMailbox(mid, *record, data, rec);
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
  Page page = MailboxConfigPage(request);
  Render(response, page.name, page.data);
}

}  // namespace qor::web
