#include "transfer/service.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "transfer/runtime.h"

namespace qor {

JobQueue* jobDone = nullptr;
std::atomic<bool> daemonMode{false};

namespace {

// The mailbox records that a scheduled job was made for. Weak references:
// a deleted record goes away once its last job has, and its entry with it.
class Scheduled {
 public:
  // Records mailbox; false when it was recorded already.
  bool Add(const std::shared_ptr<Mailbox>& mailbox) {
    std::lock_guard lock(mu_);
    if (!records_.insert(mailbox).second) return false;
    if (records_.size() > swept_size_ * 2) {
      std::erase_if(records_, [](const std::weak_ptr<Mailbox>& r) { return r.expired(); });
      swept_size_ = std::max<size_t>(records_.size(), kMinSweep);
    }
    return true;
  }

 private:
  static constexpr size_t kMinSweep = 64;
  std::mutex mu_;  // a leaf: nothing else is locked while it is held
  std::set<std::weak_ptr<Mailbox>, std::owner_less<std::weak_ptr<Mailbox>>> records_;  // guarded by mu_
  size_t swept_size_ = kMinSweep;  // guarded by mu_
};

// Never destroyed: threads that are not joined (see Main in cli/startup.cc)
// may still make jobs while the process exits.
Scheduled& ScheduledMailboxes() {
  static Scheduled* scheduled = new Scheduled;
  return *scheduled;
}

std::shared_ptr<Job> MakeJob(std::shared_ptr<Mailbox> mailbox, JobQueue* done) {
  auto job = std::make_shared<Job>();
  job->mailbox = std::move(mailbox);
  job->done = done;
  return job;
}

}  // namespace

std::shared_ptr<Job> NewScheduledJob(std::shared_ptr<Mailbox> mailbox, JobQueue* done) {
  if (mailbox) ScheduledMailboxes().Add(mailbox);
  return MakeJob(std::move(mailbox), done);
}

bool QueueInService(const std::shared_ptr<Mailbox>& mailbox) {
  if (!mailbox || !daemonMode || jobQueue == nullptr || jobDone == nullptr) return false;
  if (!ScheduledMailboxes().Add(mailbox)) return false;
  return jobQueue->Push(MakeJob(mailbox, jobDone));
}

}  // namespace qor
