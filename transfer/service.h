// The process-wide state of the `start` command that other parts of the
// program read: the done queue of its jobs and the service flag. The
// mailbox editor and first-execution set-up use them to let a mailbox join
// the service loop:
//
//   QueueInService(mailbox);  // does nothing outside service mode
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/config.h"
#include "transfer/job.h"

namespace qor {

// Capacity of jobDone.
inline constexpr size_t kJobDoneCapacity = 10000;

// The queue of the start command's finished jobs; null for every other
// command word. Created by the start command on the main thread before any
// job is queued and before the configurator starts; never destroyed.
extern JobQueue* jobDone;

// Set by the start command in service mode, before the configurator starts
// and before any job is queued; never cleared. When set, jobDone exists.
extern std::atomic<bool> daemonMode;

// A scheduled run of mailbox (not manual, not a test, no transfers) that
// ends on done (may be null). From then on the mailbox record counts as
// scheduled in this process (see QueueInService). Thread-safe.
std::shared_ptr<Job> NewScheduledJob(std::shared_ptr<Mailbox> mailbox, JobQueue* done);

// In service mode, lets mailbox join the service loop: puts a scheduled job
// of it, ending on jobDone, on jobQueue, unless a scheduled job of this
// record was already made in this process (by the start command, by the
// loop itself or by an earlier call). The loop queues every finished
// scheduled job again, so such a mailbox is in the loop already and a
// second job would circulate beside the first. Returns true when it queued.
// Does nothing outside service mode. Thread-safe; the put waits while
// jobQueue is full, without holding a lock.
bool QueueInService(const std::shared_ptr<Mailbox>& mailbox);

// The service's next job for a finished one (null: the job leaves the
// loop).
using NextJob = std::function<std::shared_ptr<Job>(const Job& finished)>;

// The service loop, on the calling thread: takes the finished jobs off
// done, makes next_job's follow-up of each and keeps that until its mailbox
// is due, then puts it on jobs (a full jobs queue keeps it waiting: the
// loop never blocks on it). It looks over all the jobs it keeps once a
// second (at once when it was idle), so each mailbox runs at its interval
// however many there are, and none more than once a second; jobs of
// deleted mailboxes are dropped. A mailbox whose run lasts longer than its
// interval, so that it is due again when its job comes back, is logged
// once; so is a due job that waits long for a manager (JobTaken). After a job with many transfers it has the allocator give the freed
// memory back to the system. Returns when done is closed, after one more
// pass over what done still held (what it keeps then is dropped). Once jobs
// is closed (a stop signal), it queues nothing more and only takes finished
// jobs off done until done is closed: the process ends from elsewhere.
void ServeFinishedJobs(JobQueue& done, JobQueue& jobs, const NextJob& next_job);

// How long a due job of the service loop may wait on the job queue for a
// manager before the log says, once per process, that the managers cannot
// keep every mailbox at its connection interval.
inline constexpr int64_t kDueJobWaitSeconds = 60;

// Called by a manager for each job it takes off a job queue: a job that the
// service loop queued because its mailbox was due and that waited
// kDueJobWaitSeconds or longer (by the clock of Now()) logs the warning
// above, the first time only. Thread-safe.
void JobTaken(const Job& job);

// In service mode, whether job, which a manager found not due, goes back to
// the service loop (which keeps it until its mailbox is due) rather than
// waiting on the manager's thread. Thread-safe.
bool WaitsInService(const Job& job);

}  // namespace qor
