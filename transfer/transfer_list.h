// The transfer history that the configurator shows: references to the
// transfers recorded since start-up, oldest first, in memory only, bounded
// by the configuration's TransferRecords (read anew at every addition).
//
// Every operation takes the list's mutex for its whole run; while it is
// held only a Transfer mutex is taken (to read a status), so the order is
// the TransferList mutex, then a Transfer mutex. Any thread may call.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"
#include "transfer/transfer.h"

namespace qor {

// A local file as an upload read it whole, and where it went.
struct SentFileRecord {
  struct stat state = {};  // as the upload opened it
  std::string remote;
};

class TransferList {
 public:
  TransferList() = default;
  TransferList(const TransferList&) = delete;
  TransferList& operator=(const TransferList&) = delete;

  // Appends t after dropping the oldest records that exceed the bound: with
  // n records and bound b, n - b + 1 of them when n >= b.
  void Add(std::shared_ptr<Transfer> t);
  // Adds t as Add does unless a record has the same local file name (folder
  // and mailbox not compared), size and modification time and a status of
  // 0 (succeeded or not ended); then fails with "transfer duplicated" and
  // changes nothing.
  Status AddNoDuplicate(std::shared_ptr<Transfer> t);
  void Clear();

  // The files that were sent whole and could not be moved to their backup
  // folder afterwards, by local path: so that a later run moves such a file
  // instead of sending it again. Kept apart from the records: Clear and the
  // bound leave them (at most kMaxSentNotMoved are kept).
  static constexpr size_t kMaxSentNotMoved = 10000;
  void AddSentNotMoved(const std::string& local, SentFileRecord sent);
  // Whether local was sent to remote as the file that now has the state
  // now (identity, size, modification time) and not moved since. An entry
  // for local that does not match is forgotten: that file is to be sent.
  bool SentNotMoved(const std::string& local, const struct stat& now, const std::string& remote);
  void ForgetSentNotMoved(const std::string& local);
  // A new list: start < 0 means the newest record; then, while count > 0
  // and start is inside the list, records[start] is taken, count goes down
  // by one and start moves by step.
  std::vector<std::shared_ptr<Transfer>> Records(int64_t start, int64_t count, int64_t step);

 private:
  void AddLocked(std::shared_ptr<Transfer> t, int64_t bound);

  std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> records_;  // guarded by mu_
  std::map<std::string, SentFileRecord> sent_not_moved_;   // guarded by mu_
};

// The process-wide history; empty at start-up.
extern TransferList transferList;

// For an upload with a backup path: when transferList knows t's file as
// sent whole to t.Remote by an earlier transfer and not moved since, and it
// is still that file, moves it to t.Backup (with MoveSentFile, so a file
// that arrives under its name meanwhile is left in place) instead of sending
// it again, logs that, and ends t (status 0, or 1 when the move fails again;
// the file is then still known as sent). Returns true then; false when t is
// to be sent, a new file found under the name included.
bool MoveInsteadOfSending(Transfer& t);

// After the upload t sent its file whole (sent: the file's state as it was
// read) and its move to the backup folder failed: lets MoveInsteadOfSending
// know the file.
void RememberSentNotMoved(const Transfer& t, const struct stat& sent);

}  // namespace qor
