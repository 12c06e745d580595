// The mailbox list page and its operations.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/format.h"
#include "transfer/job.h"
#include "portal/provisioning.h"
#include "transfer/runtime.h"
#include "ssh/session.h"
#include "web/folders.h"
#include "web/handlers.h"
#include "web/run_pages.h"
#include "core/unicode.h"
#include "web/template_funcs.h"

namespace qor::web {
namespace {

constexpr const char* kErrors = "Errors";
constexpr const char* kSuccess = "Success";
constexpr const char* kAlerts = "Alerts";

// Puts job on jobQueue, waiting while it is full. False when the queue is
// gone or closed (the job will never run).
bool Queue(const std::shared_ptr<Job>& job) { return jobQueue != nullptr && jobQueue->Push(job); }

// The connection tests and the send-and-receive runs that the page queued,
// per mailbox, until they end: a second one of the same kind for the same
// mailbox is not queued behind the first. A job that a manager dropped
// unrun is gone with its last owner, and so no longer pending.
class PendingJobs {
 public:
  // Claims name for job; false when a job of name is still pending.
  bool Claim(const std::string& name, const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(name);
    if (it != jobs_.end()) {
      if (auto pending = it->second.lock(); pending && pending->Ended().IsZero()) return false;
    }
    // Names of ended jobs go, so the table stays small.
    for (auto i = jobs_.begin(); i != jobs_.end();) {
      auto j = i->second.lock();
      i = j && j->Ended().IsZero() ? std::next(i) : jobs_.erase(i);
    }
    jobs_[name] = job;
    return true;
  }
  void Release(const std::string& name, const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(name);
    if (it != jobs_.end() && it->second.lock() == job) jobs_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Job>> jobs_;
};

PendingJobs pending_tests;
PendingJobs pending_runs;


// The mailbox stored under name; null with the message not_given_id when
// name is empty, or with MailboxNotFound.
std::shared_ptr<Mailbox> FindMailbox(const std::string& name, const char* not_given_id, Messages& messages) {
  if (name.empty()) {
    messages.AddID(kErrors, not_given_id);
    return nullptr;
  }
  auto mb = appConfig.Mailbox(name);
  if (!mb.ok()) {
    messages.AddID(kErrors, "MailboxNotFound", {name});
    return nullptr;
  }
  return *mb;
}

// The mailbox of a connection test or a send-and-receive run: the one
// stored under name, not disabled, its Name set to name (the key it was
// found under). Otherwise null, with the message: not_given_id when name is
// empty, not found, or inactive.
std::shared_ptr<Mailbox> MailboxToRun(const std::string& name, const char* not_given_id, Messages& messages) {
  auto mb = FindMailbox(name, not_given_id, messages);
  if (!mb) return nullptr;
  auto records = WriteRecords();
  if (mb->Disabled) {
    records.unlock();
    messages.AddID(kAlerts, "UnableToExecuteMailboxDisabled", {name});
    return nullptr;
  }
  mb->Name = name;
  return mb;
}

// The connection test: a dry-run job on a private done queue, waited for
// without a time-out (the job's own session time-outs bound it).
void TestConnection(const Request& request, Messages& messages) {
  const std::string name = request.Text("mailbox");
  auto mb = MailboxToRun(name, "MailboxNotFoundForConnectionTest", messages);
  if (!mb) return;

  // Room for the one job: the manager's hand-back then never waits for
  // this request, so nothing touches the queue once Pop has returned and
  // the queue goes away with this function. (A hand-over queue would let
  // the manager's Push still wait on it after the Pop.)
  JobQueue done(1);
  auto job = std::make_shared<Job>();
  job->done = &done;
  job->mailbox = mb;
  job->manual = true;
  job->test = true;
  if (!pending_tests.Claim(name, job)) {
    messages.AddID(kAlerts, "ConnectionTestAlreadyQueued", {name});
    return;
  }
  if (!Queue(job)) {
    pending_tests.Release(name, job);
    messages.AddID(kErrors, "JobNotQueued");
    return;
  }
  done.Pop();
  pending_tests.Release(name, job);

  // A job handed back unstarted never ran (its mailbox was deleted or
  // disabled meanwhile, or the job queue is closed): that is no success.
  if (job->Started().IsZero()) {
    job->End(mb->deleted.load() ? "mailbox not found" : Format("Mailbox {%s} is not able for execution", name),
             1);
  }
  job->End("", 0);

  int64_t send = 0, receive = 0;
  for (const auto& t : job->Transfers()) {
    if (t->Mode == ModeDownload || t->Mode == ModeDownloadAndDelete) {
      ++receive;
    } else {
      ++send;
    }
  }
  if (job->Result() > 0) {
    messages.AddID(kErrors, "MailboxConnectionTestError", {name, job->ResultMessage()});
    return;
  }
  std::string text = Format(LanguageForID("MailboxConnectionTestSuccess"), EscapeHTML(name));
  if (send > 0 || receive > 0) {
    text += "<br><table>";
    // Each row is left open: the next row or the table's end closes it.
    constexpr const char* kRow = "<tr><td>%s</td><td><strong>%d</strong></td>";
    if (send > 0) text += Format(kRow, EscapeHTML(LanguageForID("TotalFilesToSend")), send);
    if (receive > 0) text += Format(kRow, EscapeHTML(LanguageForID("TotalFilesToReceive")), receive);
    text += "</table>";
  }
  messages.Add(kSuccess, std::move(text));
}

void LookUpFolders(const Request& request, Messages& messages) {
  const std::string name = request.Text("mid");
  auto mb = FindMailbox(name, "MailboxNotEntered", messages);
  if (!mb) return;
  MailboxFoldersResult added = AutoConfigureMailboxFolders(mb);
  if (!added.status.ok()) {
    messages.AddID(kErrors, "UnableToSetupMailbox", {name, PortalErrorText(added.status)});
    return;
  }
  if (added.newSend == 0 && added.newReceive == 0) {
    messages.AddID(kSuccess, "NoNewFoldersFound");
    return;
  }
  messages.AddID(kSuccess, "ConfigurationCompletedSuccessfully", {NewFoldersText(added.newSend, added.newReceive)});
}

void ReceiveNow(const Request& request, Messages& messages) {
  const std::string name = request.Text("mid");
  if (name.empty()) {
    messages.AddID(kErrors, "MailboxNotEntered");
    return;
  }
  const std::string local = request.Text("fid");
  if (local.empty()) {
    messages.AddID(kErrors, "ReceptionFolderNotEntered");
    return;
  }
  const std::string remote = request.Text("rfid");
  auto mb = FindMailbox(name, "MailboxNotEntered", messages);
  if (!mb) return;
  auto folder = FindFolder(*mb, &MailboxData::ReceiveFolders, local, remote);
  if (!folder) {
    messages.AddID(kErrors, "ReceptionFolderNotFound", {local});
    return;
  }
  // The manager drops the job of an inactive mailbox or folder unrun: say
  // so now, as "Send and receive" does, instead of reporting it queued.
  bool mailbox_off, folder_off;
  {
    auto records = ReadRecords();
    mailbox_off = mb->Disabled;
    folder_off = folder->Disabled;
  }
  if (mailbox_off) {
    messages.AddID(kAlerts, "UnableToExecuteMailboxDisabled", {name});
    return;
  }
  if (folder_off) {
    messages.AddID(kAlerts, "UnableToExecuteFolderDisabled", {local});
    return;
  }
  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  job->receiveFolder = folder;
  if (!Queue(job)) {
    messages.AddID(kErrors, "JobNotQueued");
    return;
  }
  messages.AddID(kSuccess, "ReceptionFolderAddedToQueue");
}

void ImportKey(const Request& request, Messages& messages) {
  const std::string name = request.Text("mid");
  auto mb = FindMailbox(name, "MailboxNotEntered", messages);
  if (!mb) return;
  std::string key_path, key_password, address;
  {
    auto records = ReadRecords();
    key_path = appConfig.PrivateKey;
    key_password = appConfig.PrivateKeyPassword;
  }
  if (key_path.empty()) {
    messages.AddID(kErrors, "PrivateKeyNotConfigured");
    return;
  }
  auto key = LoadPrivateKey(key_path, key_password);
  if (!key.ok()) {
    messages.AddID(kErrors, "UnableToReadSSHPrivateKey", {key.message()});
    return;
  }
  if (key->empty()) {  // the configured file does not exist
    messages.AddID(kErrors, "PrivateKeyNotConfigured");
    return;
  }
  const ssh::PublicKey pub = key->Public();
  if (Status s = AutoImportSSHKey(mb, pub.Type() + " " + pub.Base64()); !s.ok()) {
    {
      auto records = ReadRecords();
      address = mb->Address;
    }
    messages.AddID(kErrors, "PublicKeyImportFailed", {address, PortalErrorText(s)});
    return;
  }
  messages.AddID(kSuccess, "PublicKeyImportSuccess");
}

void SendAndReceiveNow(const Request& request, Messages& messages) {
  const std::string name = request.Text("mailbox");
  auto mb = MailboxToRun(name, "MailboxNotFoundForSendReceive", messages);
  if (!mb) return;
  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  if (!pending_runs.Claim(name, job)) {
    messages.AddID(kAlerts, "SendReceiveAlreadyQueued", {name});
    return;
  }
  if (!Queue(job)) {
    pending_runs.Release(name, job);
    messages.AddID(kErrors, "JobNotQueued");
    return;
  }
  messages.AddID(kSuccess, "MailboxSendReceiveRequested", {name});
}

}  // namespace

std::string NewFoldersText(int64_t send, int64_t receive) {
  std::string send_part, receive_part;
  if (send == 1) send_part = Format(LanguageForID("NewSingleSendFolder"), send);
  if (send > 1) send_part = Format(LanguageForID("NewMultSendFolder"), send);
  if (receive == 1) receive_part = Format(LanguageForID("NewSingleReceiveFolder"), receive);
  if (receive > 1) receive_part = Format(LanguageForID("NewMultReceiveFolder"), receive);
  if (!send_part.empty() && !receive_part.empty()) return send_part + " " + LanguageForID("And") + " " + receive_part;
  return send_part + receive_part;
}

Page IndexPage(const Request& request) {
  Page page{"Index", {}};
  PageData& data = page.data;
  data.title_id = "Mailboxes";

  // The list is taken before the operation: an operation that adds or
  // removes a mailbox elsewhere does not change this answer's list.
  MailboxTable table;
  {
    std::lock_guard lock(appConfig.mu);
    if (appConfig.Mailboxes) table = *appConfig.Mailboxes;
  }
  // The search stays in its box, and the operations' forms carry it, so
  // that their answer is the list as it was filtered.
  const std::string search_text = request.Text("search");
  const std::string search = UnicodeLower(search_text);
  tmpl::Map mailboxes;
  for (auto& [name, mb] : table) {
    if (search.empty() || UnicodeLower(name).find(search) != std::string::npos) {
      mailboxes.emplace(name, tmpl::Value::Record(mb));
    }
  }
  data.values["Search"] = tmpl::Value::String(search_text);
  std::set<std::string> listed;
  for (const auto& entry : mailboxes) listed.insert(entry.first);
  data.values["Records"] = tmpl::Value::MapOf({{"Mailboxes", tmpl::Value::MapOf(std::move(mailboxes))}});

  const std::string op = request.Text("op");
  std::string about = request.Text("mid");
  if (op == "test") {
    about = request.Text("mailbox");
    TestConnection(request, data.messages);
  } else if (op == "auto") {
    LookUpFolders(request, data.messages);
  } else if (op == "receive") {
    ReceiveNow(request, data.messages);
  } else if (op == "importkey") {
    ImportKey(request, data.messages);
  } else if (op == "sendreceive") {
    about = request.Text("mailbox");
    SendAndReceiveNow(request, data.messages);
  } else {
    return page;
  }
  // The answer is shown beside the mailbox, on the list without the
  // operation, so that a reload repeats nothing.
  data.redirect = PageAddress("/", {{"search", search_text}});
  if (listed.count(about) > 0) data.about_mailbox = about;
  return page;
}

void handlerIndex(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  RunOnce(request, response, [&](Response& answer) { Answer(request, answer, IndexPage(request)); });
}

}  // namespace qor::web
