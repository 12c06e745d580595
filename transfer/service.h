// The process-wide state of the `start` command that other parts of the
// program read: the done queue of its jobs and the service flag. The
// mailbox editor and first-execution set-up use both to let a newly created
// mailbox join the service loop:
//
//   if (daemonMode) jobQueue->Push(NewScheduledJob(mailbox, jobDone));
#pragma once

#include <atomic>
#include <cstddef>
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
// ends on done (may be null).
std::shared_ptr<Job> NewScheduledJob(std::shared_ptr<Mailbox> mailbox, JobQueue* done);

}  // namespace qor
