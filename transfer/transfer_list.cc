#include "transfer/transfer_list.h"

#include "core/config.h"

namespace qor {

TransferList transferList;

namespace {

int64_t Bound() {
  auto lock = ReadRecords();
  return appConfig.TransferRecords;
}

}  // namespace

void TransferList::AddLocked(std::shared_ptr<Transfer> t, int64_t bound) {
  const int64_t n = static_cast<int64_t>(records_.size());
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

std::vector<std::shared_ptr<Transfer>> TransferList::Records(int64_t start, int64_t count,
                                                            int64_t step) {
  std::lock_guard lock(mu_);
  const int64_t n = static_cast<int64_t>(records_.size());
  std::vector<std::shared_ptr<Transfer>> out;
  if (start < 0) start = n - 1;
  while (count > 0 && start >= 0 && start < n) {
    out.push_back(records_[static_cast<size_t>(start)]);
    --count;
    if (__builtin_add_overflow(start, step, &start)) break;
  }
  return out;
}

}  // namespace qor
