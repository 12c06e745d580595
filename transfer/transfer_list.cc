/*
 * Keeps the process-wide transfer history and the files that were sent but not moved, both guarded
 * by one mutex, and decides for an upload whether only the move to backup is left to do. Add and
 * AddNoDuplicate read the bound first and then append through AddLocked under the mutex.
 * MoveInsteadOfSending asks SentNotMoved, moves the file with MoveSentFile and forgets the entry
 * once the move succeeds. RememberSentNotMoved supplies such entries after a failed move.
 */
#include "transfer/transfer_list.h"

#include "core/config.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/logger.h"
#include "transfer/move_file.h"

namespace qor {

TransferList transferList;

namespace {

// The records lock is released when this returns, so callers take it before mu_ and never while
// holding mu_.
int64_t Bound() {
  auto lock = ReadRecords();
  return appConfig.TransferRecords;
}

}  // namespace

void TransferList::AddLocked(std::shared_ptr<Transfer> t, int64_t bound) {
  const int64_t n = static_cast<int64_t>(records_.size());
  // Worked: 5 records with bound 3 drop 3, leaving 2 plus the new one. A bound of 0 or less drops
  // all n, so the list still ends with the one new record.
  if (n >= bound) {
    // A lowered bound drops the whole excess at once.
    const int64_t drop = std::min(n, n - bound + 1);
    records_.erase(records_.begin(), records_.begin() + drop);
  }
  records_.push_back(std::move(t));
}

void TransferList::Add(std::shared_ptr<Transfer> t) {
  const int64_t bound = Bound();
  std::lock_guard lock(mu_);
  AddLocked(std::move(t), bound);
}

Status TransferList::AddNoDuplicate(std::shared_ptr<Transfer> t) {
  const int64_t bound = Bound();
  // The name is computed before mu_ is taken, so the mutex covers only the scan and the append.
  const std::string name = t->LocalFileName();
  std::lock_guard lock(mu_);
  for (const std::shared_ptr<Transfer>& r : records_) {
    if (r->LocalFileName() == name && r->Size == t->Size && r->ModTime.Equal(t->ModTime) &&
        r->Status() == 0) {
      return Status::Error("transfer duplicated");
    }
  }
  AddLocked(std::move(t), bound);
  return Status::OK();
}

void TransferList::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

void TransferList::AddSentNotMoved(const std::string& local, SentFileRecord sent) {
  std::lock_guard lock(mu_);
  sent_not_moved_[local] = std::move(sent);
  // Only a run of failing moves gets here; any entry may make room.
  if (sent_not_moved_.size() > kMaxSentNotMoved) sent_not_moved_.erase(sent_not_moved_.begin());
}

bool TransferList::SentNotMoved(const std::string& local, const struct stat& now, const std::string& remote) {
  std::lock_guard lock(mu_);
  auto it = sent_not_moved_.find(local);
  if (it == sent_not_moved_.end()) return false;
  const SentFileRecord& f = it->second;
  const bool same = SameFileState(f.state, now) && f.remote == remote;
  if (!same) sent_not_moved_.erase(it);
  return same;
}

void TransferList::ForgetSentNotMoved(const std::string& local) {
  std::lock_guard lock(mu_);
  sent_not_moved_.erase(local);
}

bool MoveInsteadOfSending(Transfer& t) {
  if (t.Backup.empty()) return false;
  Result<struct stat> now = Files().Stat(t.Local, FinalLink::kFollow, "");
  // A failed stat, or a file that is unknown or changed since it was sent, means the file is sent
  // normally.
  if (!now.ok() || !transferList.SentNotMoved(t.Local, *now, t.Remote)) return false;
  std::string mailbox;
  if (t.Mailbox) {
    // The mailbox name is read under the records lock and is used only for the log prefix.
    auto records = ReadRecords();
    mailbox = t.Mailbox->Name;
  }
  const std::string prefix = Format("[%d-%d] [%s] ", t.ProcessID, t.TransferID, mailbox);
  logger.LogInfof("%sFile {%s} was sent to {%s} already and is not sent again: moving it to backup folder {%s}...",
                  prefix, t.Local, t.Remote, t.Backup);
  SentFile outcome;
  if (Status s = MoveSentFile(t.Local, t.Backup, *now, prefix, &outcome); !s.ok()) {
    const std::string message =
        Format("Unable to move file {%s} to backup folder {%s}. Error: %s", t.Local, t.Backup, s);
    logger.LogErrorf("%s%s", prefix, message);
    // The entry stays known as sent, so the next run tries the move again.
    t.End(message, 1);
    return true;
  }
  // The entry is forgotten before the outcome is checked: in every outcome, the file that was sent
  // is no longer at its path.
  transferList.ForgetSentNotMoved(t.Local);
  std::string done;
  switch (outcome) {
    case SentFile::kReplaced:
      // A new file came under the name since the check: it is sent.
      return false;
    case SentFile::kVanished:
      done = Format("File {%s} vanished after it was sent", t.Local);
      logger.LogWarningf("%s%s", prefix, done);
      break;
    case SentFile::kMoved:
      done = Format("File {%s} moved successfully to backup folder", t.Local);
      logger.LogInfof("%s%s", prefix, done);
      break;
  }
  t.End(done, 0);
  return true;
}

void RememberSentNotMoved(const Transfer& t, const struct stat& sent) {
  transferList.AddSentNotMoved(t.Local, SentFileRecord{sent, t.Remote});
}

std::vector<std::shared_ptr<Transfer>> TransferList::Records(int64_t start, int64_t count,
                                                            int64_t step) {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(records_.size());
  std::vector<std::shared_ptr<Transfer>> out;
  // Worked: with 5 records, start -1, count 3 and step -1 give indices 4, 3 and 2. A step of 0
  // returns the same record count times.
  if (start < 0) start = n - 1;
  while (count > 0 && start >= 0 && start < n) {
    out.push_back(records_[static_cast<size_t>(start)]);
    --count;
    // The walk stops when start would overflow int64_t, instead of wrapping back into the list.
    if (__builtin_add_overflow(start, step, &start)) break;
  }
  return out;
}

}  // namespace qor
