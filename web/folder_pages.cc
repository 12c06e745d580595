// The folder editors: create, edit and delete one send or receive folder of
// a mailbox. A folder is named by its (Local, Remote) pair: the first folder
// of the list whose stored texts equal "fid" and "rfid" exactly.
#include <climits>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/paths.h"
#include "core/safe_path.h"
#include "core/setting_checks.h"
#include "web/editor_pages.h"
#include "web/folders.h"
#include "web/handlers.h"

namespace qor::web {

namespace {

// What differs between the two pages.
struct SendFolderEditor {
  using Folder = SenderFolder;
  static constexpr auto kList = &MailboxData::SendFolders;
  static constexpr const char* kTemplate = "MailboxConfigSendFolders";
  static constexpr const char* kRoute = "/mailboxconfigsendfolder";
  static constexpr const char* kTitle = "MailboxSendFolderSettings";
  static constexpr const char* kLocalName = "Send";  // catalogue id
  static constexpr const char* kSaved = "SendFolderSavedSuccessfully";
  static constexpr const char* kDeleted = "SendFolderDeletedSuccessfully";
  static constexpr const char* kNotFound = "SendFolderNotFound";
};

struct ReceiveFolderEditor {
  using Folder = ReceiveFolder;
  static constexpr auto kList = &MailboxData::ReceiveFolders;
  static constexpr const char* kTemplate = "MailboxConfigReceiveFolders";
  static constexpr const char* kRoute = "/mailboxconfigreceivefolder";
  static constexpr const char* kTitle = "MailboxReceiveFolderSettings";
  static constexpr const char* kLocalName = "Receive";
  static constexpr const char* kSaved = "ReceiveFolderSavedSuccessfully";
  static constexpr const char* kDeleted = "ReceiveFolderDeletedSuccessfully";
  static constexpr const char* kNotFound = "ReceptionFolderNotFound";
};

std::string MailboxName(const Mailbox& mb) {
  auto l = ReadRecords();
  return mb.Name;
}

template <typename P>
constexpr bool kSend = std::is_same_v<typename P::Folder, SenderFolder>;

// A new folder of mailbox name: its local folder (and, for a send folder,
// its backup folder) under "$Path" and the normalised mailbox name.
template <typename P>
std::shared_ptr<typename P::Folder> NewFolder(const std::string& mailbox) {
  auto f = std::make_shared<typename P::Folder>();
  std::string element = NormalizeFolderName(mailbox);
  f->Local = Join("$Path", element, LanguageForID(P::kLocalName));
  if constexpr (kSend<P>) {
    f->Backup = Join("$Path", element, "Backup");
    f->RemoveBackupAfter = 30;
  }
  return f;
}

// Reads the page's fields into f, a copy of the folder edited; every refused
// field adds its message and keeps its value. Returns the number refused.
template <typename P>
int ReadFolderForm(const Request& r, typename P::Folder& f, Messages& messages) {
  int errors = 0;
  // Folder names are paths: one with a NUL byte, which the system would
  // cut there, counts as not entered.
  auto entered = [](const std::string& v) { return !v.empty() && v.find('\0') == std::string::npos; };
  if (std::string local = r.Text("local"); entered(local)) {
    f.Local = local;
  } else {
    messages.AddFieldErrorID("local", "LocalFolderNotEntered");
    ++errors;
  }
  if (std::string remote = r.Text("remote"); entered(remote)) {
    f.Remote = remote;
  } else {
    messages.AddFieldErrorID("remote", "RemoteFolderNotEntered");
    ++errors;
  }
  if constexpr (kSend<P>) {
    // Left empty, the number of days stays as it was.
    if (!r.Raw("removeBackupAfter").empty()) {
      if (auto days = r.Int("removeBackupAfter"); days && *days >= 0) {
        f.RemoveBackupAfter = *days;
      } else {
        messages.AddFieldError("removeBackupAfter",
                               NumberRangeText("InvalidBackupDays", 0, std::numeric_limits<int64_t>::max()));
        ++errors;
      }
    }
  }
  f.Alias = r.Text("alias");
  if constexpr (kSend<P>) f.Backup = r.Text("backup");
  // Commands are kept as typed; they run later without a shell.
  f.RunAsync = r.Text("runAsync");
  f.RunSync = r.Text("runSync");
  if constexpr (!kSend<P>) f.RemoveAfterCopy = r.Check("removeAfterCopy");
  f.Disabled = r.Check("disabled");
  f.DisabledListing = r.Check("disabledListing");
  if constexpr (!kSend<P>) {
    // The conversions that "qor receivefolder -endline" takes; the empty
    // value is none (binary).
    if (std::string endline = AsciiLower(r.Text("endline")); IsEndLine(endline)) {
      f.EndLine = endline;
    } else {
      messages.AddFieldErrorID("endline", "InvalidEndLine");
      ++errors;
    }
  }
  return errors;
}

// The local and remote folder of another folder of mb's list that names
// the same two folders as edited (SameFolderPair), which is to become the
// folder self: such a second folder would send or receive each file twice.
// The caller holds the records lock.
template <typename P>
std::optional<std::pair<std::string, std::string>> TakenPair(const Mailbox& mb, const typename P::Folder& edited,
                                                            const typename P::Folder* self) {
  const auto& list = mb.*P::kList;
  auto same = FindSameFolderPair(list, edited.Local, edited.Remote, self);
  if (same == list.end()) return std::nullopt;
  return std::pair((*same)->Local, (*same)->Remote);
}

// Writes the edited fields of from into to, and attaches to to mb's list
// when it is new; the file-name patterns, which the page does not edit,
// stay as they are. Refused, changing nothing, when another folder names
// the same two folders: returns that folder's pair then. Checked and
// written under one hold of the records lock, so that two saves at once
// cannot both add the pair.
template <typename P>
std::optional<std::pair<std::string, std::string>> ApplyFolder(Mailbox& mb, const typename P::Folder& from,
                                                              const std::shared_ptr<typename P::Folder>& to,
                                                              bool attach) {
  auto l = WriteRecords();
  if (auto taken = TakenPair<P>(mb, from, to.get())) return taken;
  std::vector<std::string> patterns = std::move(to->Regex);
  *to = from;
  to->Regex = std::move(patterns);
  if (attach) (mb.*P::kList).push_back(to);
  return std::nullopt;
}

// Refuses a local or backup folder that this form sets anew (a new folder,
// or a changed path) when it is longer than the system takes, or when
// another account could make it lead elsewhere (the folder rule,
// core/safe_path.h), and a backup folder that the runs could not make or
// move files into (as "qor sendfolder" does): the reason goes next to its
// field, and nothing is saved or made. A path saved before is checked
// before each run instead, so a folder that became unsafe can still be
// switched off here. Returns the number refused.
template <typename P>
int RefuseUnusableFolders(const typename P::Folder& before, bool found, const typename P::Folder& edited,
                          Messages& messages) {
  int refused = 0;
  auto check = [&](const char* field, const std::string& was, const std::string& now) {
    if (now.empty() || (found && now == was)) return;
    if (!CheckFolderNameLength(now).ok()) {
      messages.AddFieldErrorID(field, "FolderNameTooLong", {std::to_string(NAME_MAX), std::to_string(PATH_MAX - 1)});
      ++refused;
    } else if (Status s = CheckFolderNotRedirectable(ExpandPath(now)); !s.ok()) {
      messages.AddFieldErrorID(field, "FolderRefused", {s.message()});
      ++refused;
    } else if (std::string_view(field) == "backup") {
      if (Status made = CheckFolderCanBeMade(now); !made.ok()) {
        messages.AddFieldErrorID(field, "FolderCannotBeMade", {made.message()});
        ++refused;
      }
    }
  };
  check("local", before.Local, edited.Local);
  if constexpr (kSend<P>) check("backup", before.Backup, edited.Backup);
  return refused;
}

// What the page shows after a refused save: the form as it was sent, the
// refused values too where a field can hold them, in a folder that belongs
// to no mailbox.
template <typename P>
std::shared_ptr<typename P::Folder> AsTyped(const Request& r, typename P::Folder edited) {
  edited.Local = r.Text("local");
  edited.Remote = r.Text("remote");
  if constexpr (kSend<P>) {
    if (auto days = r.Int("removeBackupAfter")) edited.RemoveBackupAfter = *days;
  }
  return std::make_shared<typename P::Folder>(std::move(edited));
}

// The save. shown is the folder the page shows: the live folder found, or a
// new one that is attached to the list when the form is accepted. Once the
// folder holds the new pair, the form names it by that pair.
template <typename P>
void SaveFolder(const Request& request, Mailbox& mb, const std::string& fid,
                std::shared_ptr<typename P::Folder>& shown, bool found, PageData& data, tmpl::Map& rec) {
  using Folder = typename P::Folder;
  Messages& messages = data.messages;
  if (!fid.empty() && !found) {
    // A non-empty "fid" names a folder of the list; it never makes a new one
    // (a page left open after the folder was renamed would add a copy).
    messages.AddID("Errors", P::kNotFound, {fid});
    return;
  }
  Folder edited = Snapshot(*shown);
  const Folder before = edited;
  // A form shown before another save of this folder would undo that save.
  const std::string revision = request.Raw("revision");
  const bool stale = found && !revision.empty() && revision != FolderRevision(edited);
  if (stale) messages.AddID("Errors", "FolderChangedMeanwhile", {fid});
  int errors = ReadFolderForm<P>(request, edited, messages);
  errors += RefuseUnusableFolders<P>(before, found, edited, messages);
  if (errors > 0 || stale) {
    shown = AsTyped<P>(request, std::move(edited));
    return;
  }
  if (auto taken = ApplyFolder<P>(mb, edited, shown, !found)) {
    messages.AddFieldErrorID("local", "FolderPairTaken", {taken->first, taken->second});
    shown = AsTyped<P>(request, std::move(edited));
    return;
  }
  rec["FilterFolder"] = tmpl::Value::String(edited.Local);
  rec["FilterRemoteFolder"] = tmpl::Value::String(edited.Remote);
  // Failures are not reported here: the job manager creates missing folders
  // again before each run.
  (void)CreateFolderIfNotExist(edited.Local);
  if constexpr (kSend<P>) {
    if (!edited.Backup.empty()) (void)CreateFolderIfNotExist(edited.Backup);
  }
  if (SaveAndReport(messages)) {
    messages.AddID("Success", P::kSaved, {edited.Local});
    data.redirect = PageAddress(P::kRoute, {{"mid", MailboxName(mb)}, {"fid", edited.Local}, {"rfid", edited.Remote}});
  }
}

// The delete; true when the folder was removed and saved.
template <typename P>
bool DeleteFolder(Mailbox& mb, const std::string& fid, const std::shared_ptr<typename P::Folder>& folder,
                  bool found, PageData& data, tmpl::Map& rec) {
  Messages& messages = data.messages;
  if (fid.empty()) {
    messages.AddID("Alert", "NoFoldersToRemove");
    return false;
  }
  if (!found) return false;
  std::string local;
  {
    auto l = WriteRecords();
    auto& list = mb.*P::kList;
    auto it = std::find(list.begin(), list.end(), folder);
    if (it == list.end()) return false;  // removed meanwhile by another request
    list.erase(it);
    local = folder->Local;
  }
  if (!SaveAndReport(messages)) return false;
  rec["FilterFolder"] = tmpl::Value::String("");
  rec["FilterRemoteFolder"] = tmpl::Value::String("");
  messages.AddID("Success", P::kDeleted, {local});
  data.redirect = PageAddress(P::kRoute, {{"mid", MailboxName(mb)}});
  return true;
}

template <typename P>
Page FolderPage(const Request& request) {
  Page page{P::kTemplate, {}};
  PageData& data = page.data;
  data.title_id = P::kTitle;
  tmpl::Map rec;
  std::string mid = request.Text("mid");
  rec["FilterMailbox"] = tmpl::Value::String(mid);

  std::shared_ptr<Mailbox> mb;
  if (mid.empty()) {
    data.messages.AddID("Errors", "MailboxNotEntered");
  } else if (auto found = appConfig.Mailbox(mid); found.ok()) {
    mb = *found;
  } else {
    data.messages.AddID("Errors", "MailboxNotFound", {mid});
  }

  if (mb) {
    {
      auto l = WriteRecords();
      mb->Name = mid;
    }
    rec["Mailbox"] = tmpl::Value::Record(mb);
    std::string fid = request.Text("fid");
    std::string rfid = request.Text("rfid");
    rec["FilterFolder"] = tmpl::Value::String(fid);
    rec["FilterRemoteFolder"] = tmpl::Value::String(rfid);
    std::shared_ptr<typename P::Folder> folder;
    if (!fid.empty()) folder = FindFolder(*mb, P::kList, fid, rfid);
    bool found = folder != nullptr;
    if (!found) folder = NewFolder<P>(mid);
    if (found) rec["Revision"] = tmpl::Value::String(FolderRevision(Snapshot(*folder)));

    if (request.method == "POST") {
      std::string op = request.Raw("op");
      if (op == "save") {
        SaveFolder<P>(request, *mb, fid, folder, found, data, rec);
      } else if (op == "delete") {
        // The removed folder is gone from the page too: it offers the form
        // of a new folder, which has nothing to delete.
        if (DeleteFolder<P>(*mb, fid, folder, found, data, rec)) folder = NewFolder<P>(mid);
      } else {
        data.messages.AddID("Errors", "OperationNotSupported", {op});
      }
    }
    rec["Folder"] = tmpl::Value::Record(folder);
  }
  data.values["Record"] = tmpl::Value::MapOf(std::move(rec));
  return page;
}

}  // namespace

Page SendFolderConfigPage(const Request& request) { return FolderPage<SendFolderEditor>(request); }
Page ReceiveFolderConfigPage(const Request& request) { return FolderPage<ReceiveFolderEditor>(request); }

void handlerSendFolderConfig(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  RunOnce(request, response, [&](Response& answer) { Answer(request, answer, SendFolderConfigPage(request)); });
}

void handlerReceiveFolderConfig(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  RunOnce(request, response,
          [&](Response& answer) { Answer(request, answer, ReceiveFolderConfigPage(request)); });
}

}  // namespace qor::web
