#include "transfer/service.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "core/timeutil.h"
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

// How often the service loop looks whether the jobs it keeps are due.
constexpr auto kServicePass = std::chrono::seconds(1);

// A finished job with at least this many transfers leaves much freed
// memory behind (its per-file records), which the allocator keeps unless
// told to give it back.
constexpr size_t kTrimAfterTransfers = 1000;

// Whether mb, whose job just came back from a run, is due again already: its
// run took longer than its interval. A mailbox without an interval runs as
// often as it can and never counts.
bool RunsPastInterval(const Mailbox& mb) {
  {
    auto records = ReadRecords();
    if (mb.ConnectionInterval <= 0) return false;
  }
  return mb.IsReadyForExecution();
}

std::string NameOf(const Mailbox& mb) {
  auto records = ReadRecords();
  return mb.Name;
}

// When each due job that the service loop queued went on the job queue,
// until a manager takes it.
class DueJobs {
 public:
  void Queued(const Job* job, Time at) {
    std::lock_guard l(mu_);
    queued_[job] = at;
  }
  // When job was queued as due; nothing for a job that was not.
  std::optional<Time> Taken(const Job* job) {
    std::lock_guard l(mu_);
    auto it = queued_.find(job);
    if (it == queued_.end()) return std::nullopt;
    Time at = it->second;
    queued_.erase(it);
    return at;
  }

 private:
  std::mutex mu_;  // a leaf
  std::map<const Job*, Time> queued_;  // guarded by mu_
};

// Never destroyed, as ScheduledMailboxes.
DueJobs& QueuedDueJobs() {
  static DueJobs* jobs = new DueJobs;
  return *jobs;
}

std::atomic<bool> late_logged{false};

}  // namespace

void ServeFinishedJobs(JobQueue& done, JobQueue& jobs, const NextJob& next_job) {
  std::vector<std::shared_ptr<Job>> waiting;  // follow-up jobs, until due
  // The mailboxes logged as running past their interval.
  std::set<std::weak_ptr<Mailbox>, std::owner_less<std::weak_ptr<Mailbox>>> logged;
  bool trim = false;  // a large job came back: its memory goes back after the pause
  auto take = [&](const std::shared_ptr<Job>& finished) {
    if (finished->TransferCount() >= kTrimAfterTransfers) trim = true;
    std::shared_ptr<Job> next = next_job(*finished);
    if (!next) return;
    const std::shared_ptr<Mailbox>& mb = next->mailbox;
    // A job that comes back without having run (not due) says nothing.
    if (!finished->Started().IsZero() && RunsPastInterval(*mb) && !logged.contains(mb)) {
      std::erase_if(logged, [](const std::weak_ptr<Mailbox>& r) { return r.expired(); });
      logged.insert(mb);
      int64_t interval;
      {
        auto records = ReadRecords();
        interval = mb->ConnectionInterval;
      }
      logger.LogWarningf(
          "Mailbox {%s} runs longer than its connection interval of {%d} minutes: each run starts "
          "when the previous one has ended",
          NameOf(*mb), interval);
    }
    waiting.push_back(std::move(next));
  };
  for (;;) {
    if (waiting.empty()) {
      std::optional<std::shared_ptr<Job>> finished = done.Pop();
      if (!finished) return;
      take(*finished);
    }
    while (std::optional<std::shared_ptr<Job>> finished = done.TryPop()) take(*finished);
    std::erase_if(waiting, [&](const std::shared_ptr<Job>& job) {
      if (job->mailbox->deleted.load()) return true;
      if (!job->mailbox->IsReadyForExecution()) return false;
      // Noted before the push: a manager may take the job at once.
      QueuedDueJobs().Queued(job.get(), Now());
      if (jobs.TryPush(job)) return true;
      QueuedDueJobs().Taken(job.get());
      return false;
    });
    if (done.closed()) return;
    if (jobs.closed()) {
      // A stop signal closed the job queue: nothing is queued again, and the
      // signal's own thread ends the process once the running jobs ended.
      waiting.clear();
      while (done.Pop()) {
      }
      return;
    }
    // Passes are a second apart, so that no mailbox runs more than once a
    // second (one without an interval, or a disabled one that its manager
    // hands straight back).
    std::this_thread::sleep_for(kServicePass);
    if (trim) {
      // A second on, the manager that handed the job back has let go of it
      // as well, and its records are freed.
      malloc_trim(0);
      trim = false;
    }
  }
}

void JobTaken(const Job& job) {
  std::optional<Time> queued = QueuedDueJobs().Taken(&job);
  if (!queued) return;
  const int64_t waited = std::chrono::duration_cast<std::chrono::seconds>(Now().Sub(*queued)).count();
  if (waited < kDueJobWaitSeconds || late_logged.exchange(true)) return;
  logger.LogWarningf(
      "Mailbox {%s} waited %d seconds for a free job manager after it was due: the managers cannot keep "
      "every mailbox at its connection interval (setting managers)",
      NameOf(*job.mailbox), waited);
}

bool WaitsInService(const Job& job) {
  return daemonMode.load() && jobDone != nullptr && job.done == jobDone && !job.manual && !job.test;
}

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
