// The transfer history that the configurator shows: references to the
// transfers recorded since start-up, oldest first, in memory only, bounded
// by the configuration's TransferRecords (read anew at every addition).
//
// Every operation takes the list's mutex for its whole run; while it is
// held only a Transfer mutex is taken (to read a status), so the order is
// the TransferList mutex, then a Transfer mutex. Any thread may call.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/status.h"
#include "transfer/transfer.h"

namespace qor {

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
  // A new list: start < 0 means the newest record; then, while count > 0
  // and start is inside the list, records[start] is taken, count goes down
  // by one and start moves by step.
  std::vector<std::shared_ptr<Transfer>> Records(int64_t start, int64_t count, int64_t step);

 private:
  void AddLocked(std::shared_ptr<Transfer> t, int64_t bound);

  std::mutex mu_;
  std::deque<std::shared_ptr<Transfer>> records_;  // guarded by mu_
};

// The process-wide history; empty at start-up.
extern TransferList transferList;

}  // namespace qor
