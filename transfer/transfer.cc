/*
 * Gives the Transfer its path helpers, mode names, state changes and JSON record. Start and End
 * each act only on their first call, so a later call cannot move a time already set. The changing
 * state is read and written only under mu_, each method holding it for one short step, while
 * Progress is read atomically without it. JSON takes a single Snapshot so that its times and
 * status agree.
 */
#include "transfer/transfer.h"

#include <algorithm>
#include <cctype>

#include "core/app.h"
#include "core/build_info.h"
#include "core/format.h"
#include "core/json_writer.h"

namespace qor {
namespace {

// The part after the last '/' or '\', and the part before it.
std::string FileName(const std::string& path) {
  // Both separators count, so a\b/c.txt gives "c.txt" here and "a\b" from FolderName; a path with
  // neither is all name and no folder.
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// A separator in first place, as in "/x", leaves an empty folder name.
std::string FolderName(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? "" : path.substr(0, sep);
}

// Only a is lowered, so b must be all lowercase. Lengths must match too, so "Binary" equals
// "binary" but "binaryx" does not.
bool EqualFold(const std::string& a, const char* b) {
  size_t n = 0;
  for (; b[n] != '\0'; ++n) {
    if (n >= a.size() || std::tolower(static_cast<unsigned char>(a[n])) != b[n]) return false;
  }
  return n == a.size();
}

}  // namespace

std::string TransferMode::String() const {
  switch (value) {
    case 0: return "upload";
    case 1: return "upload with backup";
    case 2: return "upload and delete";
    case 3: return "download";
    case 4: return "download and delete";
    default: return "unknow";
  }
}

void Transfer::Start() {
  std::lock_guard lock(mu_);
  // A later Start keeps the first time. The agent calls Start twice for the transfer that opens
  // its session.
  if (started_.IsZero()) started_ = Now();
}

void Transfer::End(const std::string& message, int status) {
  std::lock_guard lock(mu_);
  if (!ended_.IsZero()) return;  // the first end wins
  ended_ = Now();
  status_ = status;
  if (!message.empty()) messages_.push_back(TransferMessage{ended_, message});
}

void Transfer::AddMessage(const std::string& message) {
  if (message.empty()) return;
  std::lock_guard lock(mu_);
  messages_.push_back(TransferMessage{Now(), message});
}

void Transfer::SetNumber(int64_t process_id, int64_t transfer_id) {
  std::lock_guard lock(mu_);
  ProcessID = process_id;
  TransferID = transfer_id;
}

Transfer::NumberPair Transfer::Number() const {
  std::lock_guard lock(mu_);
  return NumberPair{ProcessID, TransferID};
}

Time Transfer::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

Time Transfer::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int Transfer::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<TransferMessage> Transfer::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

Transfer::State Transfer::Snapshot() const {
  std::lock_guard lock(mu_);
  return State{started_, ended_, status_, messages_};
}

double Transfer::Rate() const {
  // The times are copied under the lock and the division is done after it, since Progress needs no
  // lock.
  Time started, ended;
  {
    std::lock_guard lock(mu_);
    started = started_;
    ended = ended_;
  }
  if (started.IsZero()) return 0;
  const Time until = ended.IsZero() ? Now() : ended;
  // The duration's count is divided by 1e9 to give seconds: 10,000,000 bytes over a count of 4e9
  // gives 2,500,000 per second.
  const double seconds = static_cast<double>(until.Sub(started).count()) / 1e9;
  if (seconds == 0) return 0;
  return static_cast<double>(Progress.load()) / seconds;
}

std::string Transfer::PercentageDone() const {
  double done = 0;
  // Size 200 and Progress 50 give 25.0. A Size of 0 or less leaves 0 and skips the division.
  if (Size > 0) done = static_cast<double>(Progress.load()) / static_cast<double>(Size) * 100;
  // Size is the listed size: a file that grew since may move more. Such a
  // transfer fails at its end, and until then shows as not yet done.
  return Format("%.1f%%", std::min(done, 100.0));
}

std::string Transfer::LocalFileName() const { return FileName(Local); }
std::string Transfer::LocalFolderName() const { return FolderName(Local); }
std::string Transfer::RemoteFileName() const { return FileName(Remote); }
std::string Transfer::RemoteFolderName() const { return FolderName(Remote); }

bool Transfer::IsEndLineBinary() const { return EndLine.empty() || EqualFold(EndLine, "binary"); }
bool Transfer::IsEndLineWindows() const { return EqualFold(EndLine, "windows"); }
bool Transfer::IsEndLineLinux() const { return EqualFold(EndLine, "linux"); }

Result<std::string> Transfer::JSON() const {
  // Started, ended and return_code all come from one moment. mu_ is released before ReadRecords is
  // taken, which keeps the lock order.
  const State state = Snapshot();
  std::string mailbox_name;
  if (Mailbox) {
    auto lock = ReadRecords();
    mailbox_name = Mailbox->Name;
  }
  JsonWriter w;
  w.BeginObject();
  w.Key("channel");
  w.BeginObject();
  // Keys in ascending byte order.
  w.Key("ended");
  w.String(state.Ended.FormatRFC3339Nano());
  w.Key("file_size");
  w.Int(0);
  w.Key("local_file");
  w.String(Local);
  w.Key("local_name");
  w.String(hostName);
  w.Key("name");
  w.String("SFTPMailbox");
  w.Key("plataform");
  w.String(kBuildOS);
  w.Key("protocol");
  w.String("SFTP");
  w.Key("remote_file");
  w.String(Remote);
  w.Key("remote_name");
  w.String(mailbox_name);
  w.Key("return_code");
  w.Int(state.Status);
  w.Key("started");
  w.String(state.Started.FormatRFC3339Nano());
  w.Key("transfer_id");
  // Number() takes mu_ because SetNumber may run while the pages show the transfer. Process 12 and
  // transfer 3 give "12-3".
  const NumberPair number = Number();
  w.String(Format("%d-%d", number.ProcessID, number.TransferID));
  w.Key("upload");
  // True for modes 0 to 2, the same test as Mode.IsUpload.
  w.Bool(Mode.value >= 0 && Mode.value <= 2);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace qor
