#include "transfer/manager.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/app.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/timeutil.h"
#include "transfer/listing.h"
#include "transfer/preparation.h"

namespace qor {
namespace {

// How long a manager waits before it looks again at a job whose mailbox is
// not due.
constexpr auto kNotDuePause = std::chrono::seconds(1);
// How often a dispatcher that waits for a free agent looks whether its job
// still needs one.
constexpr auto kPoolPoll = std::chrono::milliseconds(50);

// The failure of a transfer that no agent took (every agent of the job
// stopped on a session failure): such a transfer is ended rather than left
// unfinished for ever, which would block sending the same file again.
constexpr const char* kNotTransferred = "Transfer not performed: no transfer agent of the job is left";

std::string NameOf(const Mailbox& mb) {
  auto records = ReadRecords();
  return mb.Name;
}

bool HasTransfers(Job& job) { return job.TransferCount() > 0; }

int64_t SessionsOf(const Mailbox& mb) {
  auto records = ReadRecords();
  return mb.Sessions;
}

// Puts job on its done queue when it has one (waiting while that queue is
// full, or on a queue without capacity until it is taken).
void HandBack(const std::shared_ptr<Job>& job) {
  if (job->done) job->done->Push(job);
}

}  // namespace

void Manager::ProcessJobs(JobQueue& jobs) {
  while (auto job = jobs.Pop()) RunJob(*job, jobs);
}

void Manager::RunJob(const std::shared_ptr<Job>& job, JobQueue& jobs) {
  const std::shared_ptr<Mailbox> mb = job->mailbox;
  bool disabled;
  {
    auto records = ReadRecords();
    disabled = mb->Disabled;
  }
  if (mb->deleted.load() || (disabled && !HasTransfers(*job))) {
    HandBack(job);
    return;
  }
  job->Start();

  if (!job->manual && !job->test) {
    // A job that is not due goes back to the queue. When the queue is full
    // the manager keeps the job and tests it again instead of waiting for
    // room: every manager waiting for room in a full queue that only
    // managers empty would stop them all.
    while (!mb->IsReadyForExecution()) {
      std::this_thread::sleep_for(kNotDuePause);
      if (jobs.TryPush(job)) return;
      if (mb->deleted.load()) {
        HandBack(job);
        return;
      }
    }
  }

  const std::string name = NameOf(*mb);
  if (!job->test) {
    {
      auto records = WriteRecords();
      mb->LastConnection = CustomDate{Now()};
    }
    if (!mb->IsAbleForExecution()) {
      const std::string message = Format("Mailbox {%s} is not able for execution", name);
      logger.LogWarning(message);
      job->End(message, 1);
      HandBack(job);
      return;
    }
  }
  if (Status s = processMailboxConfiguration(*mb); !s.ok()) {
    logger.LogError(s.message());
    job->End(s.message(), 1);
    HandBack(job);
    return;
  }

  const int64_t seq = appConfig.AddSequence();
  NumberGivenTransfers(*job, seq);
  DeleteOldBackupFiles(seq, *mb);

  auto fail = [&](const std::string& message) {
    logger.LogErrorf("[%d] [%s] %s", seq, name, message);
    job->End(message, 1);
  };
  int64_t depth;
  {
    auto records = ReadRecords();
    depth = appConfig.DeepFolderList;
  }
  Result<SessionKeys> loaded = LoadConfiguredKeys();
  if (!loaded.ok()) {
    fail(loaded.message());
    HandBack(job);
    return;
  }
  auto keys = std::make_shared<SessionKeys>(std::move(*loaded));

  mb->LockSession();
  auto session = StartSFTPSession(seq, mb, keys->signer, keys->keys);
  if (!session.ok()) {
    fail(session.message());
    // The slot is freed before the hand-back, which may wait for its
    // receiver: a slot is never held across a queue wait.
    mb->ReleaseSession();
    HandBack(job);
    return;
  }
  if (job->test) ListSFTPDirRecursive(seq, *mb, *session, "/", depth);

  RunTransfers(job, seq, std::move(session).value(), keys);

  if (Status s = appConfig.Save(configPath); !s.ok()) logger.LogError(s.message());
  HandBack(job);
}

void Manager::RunTransfers(const std::shared_ptr<Job>& job, int64_t seq, Session session,
                           const std::shared_ptr<const SessionKeys>& keys) {
  const std::shared_ptr<Mailbox> mb = job->mailbox;
  auto queue = std::make_shared<JobTransferQueue>(transferQueueSize);

  std::vector<std::thread> runs;  // the agent runs; filled by the dispatcher
  std::thread dispatcher([&] { Dispatch(job, queue, keys, runs); });

  Counter counter;
  Listing listing{seq, &counter, job, &session, queue};
  if (HasTransfers(*job)) {
    std::thread feeder(&Manager::feedTransfers, std::cref(listing));
    feeder.join();
  } else {
    std::thread send(&Manager::listFilesToSend, std::cref(listing));
    std::thread receive(&Manager::listFilesToReceive, std::cref(listing));
    send.join();
    receive.join();
  }

  queue->Close();
  session.Close();
  mb->ReleaseSession();

  dispatcher.join();
  for (std::thread& run : runs) run.join();

  // What is still queued now was taken by no agent.
  const std::string name = NameOf(*mb);
  while (auto left = queue->TryPop()) {
    Transfer& t = **left;
    if (t.Test) continue;
    logger.LogErrorf("[%d-%d] [%s] %s", t.ProcessID, t.TransferID, name, kNotTransferred);
    t.Start();
    t.End(kNotTransferred, 1);
  }

  // A job with a failed transfer reports failure, so that whoever waits
  // for it does not take it for a success; the transfers keep their own
  // messages.
  for (const auto& t : job->Transfers()) {
    if (t->Status() != 0) {
      job->End("", 1);
      break;
    }
  }
}

void Manager::Dispatch(const std::shared_ptr<Job>& job, const std::shared_ptr<JobTransferQueue>& queue,
                       const std::shared_ptr<const SessionKeys>& keys, std::vector<std::thread>& runs) {
  int64_t n = SessionsOf(*job->mailbox);
  if (n <= 0) n = 1;
  for (int64_t k = 0; k < n; ++k) {
    std::shared_ptr<TransferAgent> agent;
    // Waits for an idle agent, but only as long as the job still has
    // something to do: once its queue is closed and empty no agent is
    // needed any more.
    while (!agent) {
      if (auto idle = agentsPool->TryPop()) {
        agent = std::move(*idle);
      } else if (agentsPool->closed() || queue->WaitClosedAndEmpty(kPoolPoll)) {
        return;
      }
    }
    try {
      runs.emplace_back([agent, queue, keys] { agent->Do(queue, keys); });
    } catch (const std::system_error& e) {
      logger.LogErrorf("Unable to start a transfer agent. Error: %s", e.what());
      agent->ReturnToPool();
      return;
    }
  }
}

}  // namespace qor
