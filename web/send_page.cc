// The manual send page.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/paths.h"
#include "transfer/job.h"
#include "transfer/runtime.h"
#include "transfer/transfer_list.h"
#include "web/folders.h"
#include "web/handlers.h"
#include "web/run_pages.h"

namespace qor::web {
namespace {

constexpr const char* kErrors = "Errors";
constexpr const char* kSuccess = "Success";
constexpr const char* kAlerts = "Alerts";

// True when the cleaned path lies in the cleaned folder or is the folder.
bool IsWithin(const std::string& folder, const std::string& path) {
  if (path == folder) return true;
  if (folder == ".") return !IsAbs(path) && path != ".." && path.rfind("../", 0) != 0;
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  return path.rfind(prefix, 0) == 0;
}

// The path with every link resolved; "" when it cannot be resolved (it
// does not exist).
std::string Resolved(const std::string& path) {
  Result<std::string> resolved = Files().ResolvePath(path, "");
  return resolved.ok() ? *resolved : std::string();
}

// One send folder's local side: paths the page may show or send from.
class SendFolderArea {
 public:
  explicit SendFolderArea(std::string base) : base_(std::move(base)), real_base_(Resolved(base_)) {}

  const std::string& base() const { return base_; }

  // True when path (cleaned) lies inside the folder, both by its text and,
  // where it exists, by where its links lead.
  bool Contains(const std::string& path) const {
    // The system would take such a path only up to its NUL byte.
    if (path.find('\0') != std::string::npos) return false;
    if (!IsWithin(base_, path)) return false;
    if (real_base_.empty()) return true;
    const std::string real = Resolved(path);
    return real.empty() || IsWithin(real_base_, real);
  }

  // The folder to show: path when it is inside, else the folder itself.
  std::string Confine(const std::string& path) const { return Contains(path) ? path : base_; }

 private:
  std::string base_;
  std::string real_base_;
};

// A file of the send folder itself (not of a sub-folder) would be listed
// and sent again by the next run if it stayed: it leaves the folder after
// the upload as a scheduled upload's file does (backup, the folder's
// configured backup folder unexpanded; empty: the file stays, as it does
// after a scheduled upload).
void FollowFolderRule(Transfer& t, const SendFolderArea& area, const std::string& backup) {
  if (backup.empty() || Dir(t.Local) != area.base()) return;
  t.Backup = Join(Clean(ExpandPath(backup)), Base(t.Local));
  t.Mode = ModeUploadWithBackup;
}

// "send": records the transfer and queues its manual job.
void QueueSend(const Request& request, const std::shared_ptr<Mailbox>& mb, const SenderFolder& sf,
               const SendFolderArea& area, const std::string& shown, Messages& messages) {
  const std::string id = request.Text("id");
  if (id.empty()) {
    messages.AddID(kErrors, "SendFileNotEntered");
    return;
  }
  if (id.find('\0') != std::string::npos) {
    messages.AddID(kErrors, "UnableToReadFileStats", {"the file name holds a NUL byte"});
    return;
  }
  const std::string local = Clean(Join(shown, id));
  // The file must lie in the folder shown (so its remote name stays inside
  // the remote folder too) and, links resolved, in the send folder.
  if (!IsWithin(shown, local) || !area.Contains(local)) {
    messages.AddID(kErrors, "UnableToReadFileStats", {"file outside of the send folder"});
    return;
  }
  Result<struct stat> st = Files().Stat(local, FinalLink::kFollow, "stat " + local);
  if (!st.ok()) {
    messages.AddID(kErrors, "UnableToReadFileStats", {st.message()});
    return;
  }

  auto t = std::make_shared<Transfer>();
  t->Mailbox = mb;
  t->Local = local;
  t->Mode = ModeUpload;
  t->Size = st->st_size;
  t->ModTime = Time::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec, Zone::Local());
  std::string backup;
  {
    auto records = ReadRecords();
    t->Remote = Join(sf.Remote, id);
    t->RunAsync = sf.RunAsync;
    t->RunSync = sf.RunSync;
    backup = sf.Backup;
  }
  FollowFolderRule(*t, area, backup);
  const std::string name = Base(local);
  if (!transferList.AddNoDuplicate(t).ok()) {
    messages.AddID(kAlerts, "FileAlreadyInTransferQueue", {name});
    return;
  }
  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  job->AddTransfer(t);
  if (jobQueue == nullptr || !jobQueue->Push(job)) {
    // Nothing will run it: the history shows it failed, and the file can be
    // sent again later.
    const std::string not_queued = LanguageForID("JobNotQueued");
    t->End(not_queued, 1);
    messages.Add(kErrors, not_queued);
    return;
  }
  messages.AddID(kSuccess, "FileAddedToTransferQueue", {name});
}

// Steps up to the operation; returns the folder to list ("" when the send
// folder is not known, so nothing a request names is listed).
std::string RunSendPage(const Request& request, Messages& messages, tmpl::Map& records,
                        std::optional<std::string>* redirect) {
  const std::string mid = request.Text("mid");
  if (mid.empty()) {
    messages.AddID(kErrors, "MailboxNotEntered");
    return "";
  }
  records["Mailbox"] = tmpl::Value::String(mid);
  const std::string fid = request.Text("fid");
  if (fid.empty()) {
    messages.AddID(kErrors, "ReceptionFolderNotEntered");
    return "";
  }
  const std::string rfid = request.Text("rfid");
  records["Folder"] = tmpl::Value::String(fid);
  records["RemoteFolder"] = tmpl::Value::String(rfid);

  auto found = appConfig.Mailbox(mid);
  if (!found.ok()) {
    messages.AddID(kErrors, "MailboxNotFound", {mid});
    return "";
  }
  std::shared_ptr<Mailbox> mb = *found;
  auto sf = FindFolder(*mb, &MailboxData::SendFolders, fid, rfid);
  if (!sf) {
    messages.AddID(kErrors, "SendFolderNotFound", {fid});
    return "";
  }

  const SendFolderArea area(Clean(ExpandPath(fid)));
  // The top of the browsing, for the page's "Back" button.
  records["Root"] = tmpl::Value::String(area.base());
  std::string dir = request.Text("dir");
  dir = dir.empty() ? dir : Clean(ExpandPath(dir));
  std::string shown = dir.empty() || dir == "." || dir == ".." ? area.base() : area.Confine(dir);

  const std::string op = request.Text("op");
  if (op == "in") {
    const std::string folder = request.Text("folder");
    if (!folder.empty()) shown = area.Confine(Clean(Join(shown, folder)));
  } else if (op == "up") {
    shown = area.Confine(Clean(Join(shown, "..")));
  } else if (op == "send") {
    QueueSend(request, mb, *sf, area, shown, messages);
    // The answer is the plain page of the folder shown: a reload sends
    // nothing again.
    *redirect = PageAddress("/send", {{"mid", mid}, {"fid", fid}, {"rfid", rfid}, {"dir", shown},
                                      {"o", request.Text("o")}, {"ot", request.Text("ot")}});
  }
  return shown;
}

}  // namespace

Page SendPage(const Request& request) {
  Page page{"Send", {}};
  PageData& data = page.data;
  data.title_id = "ManualSend";
  tmpl::Map records;
  const std::string shown = RunSendPage(request, data.messages, records, &data.redirect);
  if (data.redirect) {
    // The page that the redirect leads to lists the folder.
    records["Dir"] = tmpl::Value::String(shown);
    data.values["Records"] = tmpl::Value::MapOf(std::move(records));
    return page;
  }

  SortedListing listing = ListFolderSorted(shown, request, false, data.messages, "UnableToReadDirectory");
  tmpl::List files;
  for (const auto& info : listing.files) files.push_back(FileInfoValue(info));
  records["Order"] = tmpl::Value::String(listing.order);
  records["OrderType"] = tmpl::Value::String(listing.order_type);
  records["Files"] = tmpl::Value::ListOf(std::move(files));
  records["Dir"] = tmpl::Value::String(shown);
  data.values["Records"] = tmpl::Value::MapOf(std::move(records));
  return page;
}

void handlerSend(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  RunOnce(request, response, [&](Response& answer) { Answer(request, answer, SendPage(request)); });
}

}  // namespace qor::web
