#include "transfer/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/format.h"
#include "core/logger.h"
#include "transfer/commands.h"
#include "transfer/move_file.h"

namespace qor {

JobQueue* jobQueue = nullptr;
AgentPool* agentPool = nullptr;

namespace {

// The failure of a transfer that the end of the program cut short.
constexpr const char* kCutShort = "Transfer interrupted: the program was stopped before the transfer ended";

// The manager threads, started by StartTransferRuntime and joined by
// FinishJobs or StopTransferRuntime, all on the main thread. Never
// destroyed: threads that a signal left running stay joinable until the
// process ends.
std::vector<std::thread>& ManagerThreads() {
  static auto* threads = new std::vector<std::thread>;
  return *threads;
}

void JoinManagers() {
  for (std::thread& t : ManagerThreads()) {
    if (t.joinable()) t.join();
  }
}

std::atomic<int64_t> live_managers{0};
// The writing end of the pipe that wakes FinishJobs; -1 until it waits.
// Written to by the last manager thread to end and by the signal handler.
std::atomic<int> wake_fd{-1};
std::atomic<int> stop_signals{0};  // lock-free, so the handler may count
// Set once a stop signal has been acted on: no job begins any more.
std::atomic<bool> stopping{false};

void Wake() {
  const int fd = wake_fd.load();
  if (fd < 0) return;
  const char byte = 0;
  (void)!::write(fd, &byte, 1);
}

void OnStopSignal(int) {
  const int saved = errno;
  ++stop_signals;
  Wake();
  errno = saved;
}

std::string NameOf(const Mailbox& mb) {
  auto records = ReadRecords();
  return mb.Name;
}

// Makes the wake pipe and routes SIGTERM and SIGINT to OnStopSignal, once
// per process. Returns the pipe's reading end, or -1 with errno set.
int ListenForStopSignals() {
  static int read_end = -1;
  if (read_end >= 0) return read_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  read_end = fds[0];
  wake_fd = fds[1];
  struct sigaction stop = {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  return read_end;
}

// Ends every transfer of the running jobs that has started and not ended;
// returns them.
std::vector<std::shared_ptr<Transfer>> CutTransfersShort() {
  std::vector<std::shared_ptr<Transfer>> cut;
  for (const auto& job : RunningJobs()) {
    const std::string name = NameOf(*job->mailbox);
    for (const auto& t : job->Transfers()) {
      const Transfer::State state = t->Snapshot();
      if (t->Test || state.Started.IsZero() || !state.Ended.IsZero()) continue;
      logger.LogErrorf("[%d-%d] [%s] %s", t->ProcessID, t->TransferID, name, kCutShort);
      t->End(kCutShort, 1);
      cut.push_back(t);
    }
  }
  return cut;
}

// The end of the time that the running transfers get at a stop: those
// still running are cut short, synchronous commands still running are
// ended, the cut transfers' commands run as far as a stopping program can
// run them (the asynchronous one starts, with the failed status; the
// synchronous one is skipped, with a warning), and what the cut transfers
// were writing locally goes.
void EndGrace() {
  const std::vector<std::shared_ptr<Transfer>> cut = CutTransfersShort();
  StopSyncCommands();
  for (const auto& t : cut) RunTransferCommandsOnce(*t);
  RemoveHeldFiles();
}

// Waits up to limit for the wake pipe, then takes one byte from it.
void WaitForWake(int wake, std::chrono::milliseconds limit) {
  pollfd fd = {wake, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) > 0 && (fd.revents & POLLIN)) {
    char byte;
    (void)!::read(wake, &byte, 1);
  }
}

}  // namespace

Status StartTransferRuntime(int64_t agents, int64_t managers, size_t job_capacity) {
  agents = std::max<int64_t>(agents, 1);
  managers = std::max<int64_t>(managers, 1);
  try {
    agentPool = new AgentPool(static_cast<size_t>(agents));
    for (int64_t k = 0; k < agents; ++k) agentPool->Push(std::make_shared<TransferAgent>(agentPool));

    jobQueue = new JobQueue(job_capacity);

    ManagerThreads().reserve(static_cast<size_t>(managers));
    for (int64_t k = 0; k < managers; ++k) {
      // Each manager lives until the process ends; its thread until
      // jobQueue is closed and drained.
      auto* manager = new Manager(agentPool);
      ++live_managers;
      try {
        ManagerThreads().emplace_back([manager, jobs = jobQueue] {
          manager->ProcessJobs(*jobs);
          if (--live_managers == 0) Wake();
        });
      } catch (...) {
        --live_managers;
        throw;
      }
    }
  } catch (const std::system_error& e) {
    return Status::Error(Format("unable to start the transfer workers. Error: %s", e.what()));
  } catch (const std::bad_alloc&) {
    return Status::Error("unable to start the transfer workers. Error: out of memory");
  }
  return Status::OK();
}

bool FinishJobs() {
  if (jobQueue == nullptr) return true;
  const int wake = ListenForStopSignals();
  if (wake < 0) {
    logger.LogErrorf("Unable to wait for the running jobs. Error: %s", PosixError("", errno));
    EndGrace();
    return false;
  }

  const int64_t jobs = static_cast<int64_t>(jobQueue->size()) + JobsInHand();
  jobQueue->Close();
  if (jobs > 0) {
    logger.LogInfof(jobs == 1 ? "Waiting for [%d] job to end before the program ends"
                              : "Waiting for [%d] jobs to end before the program ends",
                    jobs);
  }
  while (live_managers.load() > 0 && stop_signals.load() == 0) {
    char byte;
    // Woken by the last manager or by a signal; EINTR just tests again.
    (void)!::read(wake, &byte, 1);
  }
  if (live_managers.load() == 0) {
    JoinManagers();
    return true;
  }
  logger.LogWarning("Stopped by a signal before the running jobs ended");
  EndGrace();
  return false;
}

Status StopOnSignal(std::chrono::milliseconds grace, void (*stopped)()) {
  const int wake = ListenForStopSignals();
  if (wake < 0) return PosixError("unable to watch for stop signals", errno);
  try {
    std::thread([wake, grace, stopped] {
      while (stop_signals.load() == 0) {
        char byte;
        (void)!::read(wake, &byte, 1);
      }
      logger.LogWarningf("Stopped by a signal: no new job starts, the running transfers get %d seconds to end",
                         std::chrono::duration_cast<std::chrono::seconds>(grace).count());
      stopping = true;
      if (jobQueue != nullptr) {
        while (jobQueue->TryPop()) {
        }
        jobQueue->Close();
      }
      // A job that a manager took just before the flag was set may still
      // begin; once it holds its mailbox's turn it is waited for as well.
      // A second signal ends the wait at once.
      const auto deadline = std::chrono::steady_clock::now() + grace;
      while (!RunningJobs().empty()) {
        if (stop_signals.load() > 1) {
          logger.LogWarning("Stopped by a second signal: the running transfers are cut short now");
          break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        WaitForWake(wake, std::min(left, std::chrono::milliseconds(100)));
      }
      EndGrace();
      stopped();
    }).detach();
  } catch (const std::system_error& e) {
    return Status::Error(Format("unable to watch for stop signals. Error: %s", e.what()));
  }
  return Status::OK();
}

bool StopRequested() { return stopping.load(); }

void StopTransferRuntime() {
  if (jobQueue == nullptr) return;
  jobQueue->Close();
  JoinManagers();
}

}  // namespace qor
