// The process-wide transfer state that start-up builds before any command
// runs: the agent pool, jobQueue and the manager threads. Each object is
// created once and lives until the process ends (it is never destroyed: a
// manager thread that a signal left running may still use it). The
// transfer history, transferList (transfer/transfer_list.h), is a static
// object that is empty when the process starts. The order in which the
// process ends is written at Main (cli/startup.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "transfer/manager.h"
#include "transfer/transfer_agent.h"

namespace qor {

// Null until StartTransferRuntime ran.
extern JobQueue* jobQueue;
extern AgentPool* agentPool;

// Capacity of jobQueue.
inline constexpr size_t kJobQueueCapacity = 10000;

// Creates an agent pool of capacity agents filled with that many agents,
// jobQueue with job_capacity, and starts managers manager threads running
// Manager::ProcessJobs(*jobQueue). agents and managers below 1 count as 1.
// Called once, by start-up, on the main thread. Fails when the system
// refuses a thread or the memory; what was made by then stays in place.
Status StartTransferRuntime(int64_t agents, int64_t managers, size_t job_capacity = kJobQueueCapacity);

// For a process that is about to end after its last producer of jobs
// stopped (the configurator alone, after its logoff page): closes jobQueue
// and, after a log line that tells how many, waits until the manager
// threads have run every job that was queued or running. SIGTERM or SIGINT
// during the wait ends it at once: each transfer then in progress is ended
// as failed, with an error line, and the end of a stop follows as for
// StopOnSignal. Returns true when every job ended (the
// manager threads are joined then), false when the wait was cut (they are
// left running). Called once, on the main thread, after
// StartTransferRuntime.
bool FinishJobs();

// How long the running transfers get to end after a stop signal.
inline constexpr std::chrono::seconds kStopGrace{30};

// For the start command in every mode: from this call on, SIGTERM and
// SIGINT stop the run instead of killing it. A thread of its own waits for
// the signal, then: no job starts any more (jobQueue is emptied and
// closed, and managers hand back the jobs they hold without running them),
// the running jobs get up to grace to end (a second SIGTERM or SIGINT,
// logged, ends that time at once), and then the stop ends:
//   - each transfer still running is ended as failed with an error line;
//   - each synchronous post-transfer command still running gets SIGTERM to
//     its process group, with a warning, and none starts any more;
//   - the commands of the transfers cut short run with their failed status:
//     the asynchronous one starts, the synchronous one is skipped with a
//     warning;
//   - the files that the cut transfers were writing (a download's
//     temporary file, a partial copy) are removed.
// Then stopped runs on that thread (it is expected to end the process).
// Returns an error when the thread or the signal pipe cannot be made
// (signals then keep their usual effect). Called once, on the main thread,
// after StartTransferRuntime.
Status StopOnSignal(std::chrono::milliseconds grace, void (*stopped)());

// Whether a stop signal has stopped the start of new jobs; managers test it
// before a job begins.
bool StopRequested();

// For a run that has no job queued or running any more: every command word
// that returns (the start command has waited for each of its jobs). Closes
// jobQueue and joins the manager threads, which are idle. Called once, on
// the main thread, after StartTransferRuntime and not after FinishJobs.
void StopTransferRuntime();

}  // namespace qor
