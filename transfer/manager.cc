#include "transfer/manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/app.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/timeutil.h"
#include "core/unicode.h"
#include "transfer/listing.h"
#include "transfer/orphans.h"
#include "transfer/preparation.h"
#include "transfer/runtime.h"
#include "transfer/service.h"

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

std::atomic<int64_t> jobs_in_hand{0};

// Puts job on its done queue when it has one (waiting while that queue is
// full, or on a queue without capacity until it is taken).
void HandBack(const std::shared_ptr<Job>& job) {
  if (job->done) job->done->Push(job);
  --jobs_in_hand;
}

// The turn of each mailbox that has a job running in this process, and the
// jobs of that mailbox that wait for it, in the order they came.
class MailboxTurns {
 public:
  // Gives job its mailbox's turn when no other job holds it; otherwise puts
  // job at the end of the mailbox's line and returns false.
  bool Take(const std::shared_ptr<Job>& job) {
    std::lock_guard l(mu_);
    Line& line = lines_[job->mailbox.get()];
    if (!line.holder) {
      line.holder = job;
      return true;
    }
    line.waiting.push_back(job);
    return false;
  }

  // The job holding mb's turn gave it up: passes it to the first job in
  // line and returns that job, or frees the mailbox and returns null.
  std::shared_ptr<Job> Pass(const Mailbox* mb) {
    std::lock_guard l(mu_);
    auto it = lines_.find(mb);
    if (it == lines_.end()) return nullptr;
    Line& line = it->second;
    if (line.waiting.empty()) {
      lines_.erase(it);
      return nullptr;
    }
    line.holder = std::move(line.waiting.front());
    line.waiting.pop_front();
    return line.holder;
  }

  std::vector<std::shared_ptr<Job>> Holders() {
    std::lock_guard l(mu_);
    std::vector<std::shared_ptr<Job>> out;
    for (const auto& [mb, line] : lines_) out.push_back(line.holder);
    return out;
  }

 private:
  struct Line {
    std::shared_ptr<Job> holder;
    std::deque<std::shared_ptr<Job>> waiting;
  };
  std::mutex mu_;  // a leaf
  std::map<const Mailbox*, Line> lines_;  // guarded by mu_
};

MailboxTurns& Turns() {
  static MailboxTurns turns;
  return turns;
}

// How often an idle helper manager looks whether it is still needed.
constexpr auto kHelperLook = std::chrono::seconds(1);

// The managers of the process: those started with ProcessJobs (the primary
// ones, Managers of them) and the helpers started while managers wait on
// their servers. A manager that waits on its server (opening the listing
// session, listing) is not free for work; when fewer than the primary
// count are, one more manager is started, up to kMaxManagers in all. A
// helper ends once more managers than the primary count are free again,
// or when its queue is closed and empty.
class Crew {
 public:
  // Never destroyed: helpers that a signal left running may still use it.
  static Crew& Get() {
    static Crew* crew = new Crew;
    return *crew;
  }

  void PrimaryBegins() {
    std::lock_guard l(mu_);
    ++primary_;
    ++live_;
  }

  // A primary manager ends (its queue is closed and empty): waits until no
  // helper runs any more, so that whoever waits for the primary managers
  // waits for every job, and joins the helpers.
  void PrimaryEnds() {
    std::vector<std::thread> done;
    {
      std::unique_lock l(mu_);
      --primary_;
      --live_;
      all_ended_.wait(l, [this] { return running_ == 0; });
      done = TakeEndedLocked();
    }
    for (std::thread& t : done) t.join();
  }

  // The calling manager begins to wait on its server. Starts a helper on
  // jobs (with a Manager of pool and queue_size) when that leaves fewer
  // managers free for work than the primary count.
  void BeginWait(AgentPool* pool, size_t queue_size, JobQueue* jobs) {
    std::vector<std::thread> done;
    {
      std::lock_guard l(mu_);
      ++waiting_;
      done = TakeEndedLocked();
      if (jobs != nullptr && live_ - waiting_ < primary_ && live_ < kMaxManagers) StartHelperLocked(pool, queue_size, jobs);
    }
    for (std::thread& t : done) t.join();
  }

  void EndWait() {
    std::lock_guard l(mu_);
    --waiting_;
  }

  // Whether the calling helper is one manager too many: more managers than
  // the primary count are free for work. From a true answer on it no
  // longer counts.
  bool HelperRetires() {
    std::lock_guard l(mu_);
    if (live_ - waiting_ <= primary_) return false;
    --live_;
    return true;
  }

 private:
  void StartHelperLocked(AgentPool* pool, size_t queue_size, JobQueue* jobs) {
    const uint64_t id = ++last_id_;
    ++live_;
    ++running_;
    try {
      helpers_.emplace(id, std::thread([this, id, pool, queue_size, jobs] {
        Manager helper(pool, queue_size);
        const bool retired = helper.HelpWithJobs(*jobs);
        std::lock_guard l(mu_);
        if (!retired) --live_;
        --running_;
        ended_.push_back(id);
        all_ended_.notify_all();
      }));
    } catch (const std::system_error& e) {
      --live_;
      --running_;
      logger.LogWarningf("Unable to start another job manager. Error: %s", e.what());
    }
  }

  // The threads of the helpers that have ended, to be joined outside the
  // lock.
  std::vector<std::thread> TakeEndedLocked() {
    std::vector<std::thread> out;
    for (uint64_t id : ended_) {
      auto it = helpers_.find(id);
      out.push_back(std::move(it->second));
      helpers_.erase(it);
    }
    ended_.clear();
    return out;
  }

  std::mutex mu_;  // taken after nothing else; no wait but all_ended_ under it
  std::condition_variable all_ended_;
  int64_t primary_ = 0;  // guarded by mu_
  int64_t live_ = 0;     // guarded by mu_: primary and helper managers that take jobs
  int64_t waiting_ = 0;  // guarded by mu_: managers waiting on their server
  int64_t running_ = 0;  // guarded by mu_: helper threads not yet ended
  uint64_t last_id_ = 0;                    // guarded by mu_
  std::map<uint64_t, std::thread> helpers_;  // guarded by mu_
  std::vector<uint64_t> ended_;             // guarded by mu_: helpers whose thread is ending
};

}  // namespace

// The span in which a manager waits on its server; see Crew.
class ServerWait {
 public:
  ServerWait(AgentPool* pool, size_t queue_size, JobQueue* jobs) { Crew::Get().BeginWait(pool, queue_size, jobs); }
  ~ServerWait() { End(); }
  ServerWait(const ServerWait&) = delete;
  ServerWait& operator=(const ServerWait&) = delete;

  void End() {
    if (ended_) return;
    ended_ = true;
    Crew::Get().EndWait();
  }

 private:
  bool ended_ = false;
};

int64_t JobsInHand() { return jobs_in_hand.load(); }

std::vector<std::shared_ptr<Job>> RunningJobs() { return Turns().Holders(); }

void Manager::ProcessJobs(JobQueue& jobs) {
  jobs_ = &jobs;
  Crew::Get().PrimaryBegins();
  while (auto taken = jobs.Pop()) Take(std::move(*taken), jobs);
  Crew::Get().PrimaryEnds();
}

bool Manager::HelpWithJobs(JobQueue& jobs) {
  jobs_ = &jobs;
  while (!Crew::Get().HelperRetires()) {
    if (auto taken = jobs.PopFor(kHelperLook)) {
      Take(std::move(*taken), jobs);
    } else if (jobs.closed()) {
      return false;
    }
  }
  return true;
}

void Manager::Take(std::shared_ptr<Job> job, JobQueue& jobs) {
  ++jobs_in_hand;
  JobTaken(*job);
  bool has_turn = false;
  // The turn a job gave up goes to the next job of its mailbox in line,
  // which runs on this thread.
  while (job && Run(job, jobs, has_turn)) {
    job = Turns().Pass(job->mailbox.get());
    has_turn = true;
  }
}

bool Manager::Run(const std::shared_ptr<Job>& job, JobQueue& jobs, bool has_turn) {
  const std::shared_ptr<Mailbox> mb = job->mailbox;
  bool disabled;
  {
    auto records = ReadRecords();
    disabled = mb->Disabled;
  }
  if (mb->deleted.load() || (disabled && !HasTransfers(*job))) {
    // A run that someone asked for leaves a trace. The service's own jobs
    // of a disabled mailbox come back every second and stay silent.
    if (!mb->deleted.load() && (job->manual || job->test)) {
      logger.LogWarningf("Mailbox {%s} is disabled, the job was not run", VisibleText(NameOf(*mb)));
    }
    HandBack(job);
    return has_turn;
  }

  if (!job->manual && !job->test) {
    // The service loop keeps a job of its own until the mailbox is due.
    if (WaitsInService(*job) && !mb->IsReadyForExecution()) {
      HandBack(job);
      return has_turn;
    }
    // Any other job that is not due goes back to the queue. When the queue
    // is full the manager keeps the job and tests it again instead of
    // waiting for room: every manager waiting for room in a full queue that
    // only managers empty would stop them all.
    while (!mb->IsReadyForExecution()) {
      std::this_thread::sleep_for(kNotDuePause);
      if (jobs.TryPush(job)) {
        --jobs_in_hand;
        return has_turn;
      }
      if (mb->deleted.load()) {
        HandBack(job);
        return has_turn;
      }
    }
  }

  // After a stop signal no job begins; those that wait are handed back.
  if (StopRequested()) {
    HandBack(job);
    return has_turn;
  }
  if (!has_turn && !Turns().Take(job)) return false;
  job->Start();
  RunJob(job);
  HandBack(job);
  return true;
}

void Manager::RunJob(const std::shared_ptr<Job>& job) {
  const std::shared_ptr<Mailbox> mb = job->mailbox;
  const std::string name = NameOf(*mb);
  if (!job->test) {
    {
      auto records = WriteRecords();
      mb->LastConnection = CustomDate{Now()};
    }
    if (!mb->IsAbleForExecution()) {
      const std::string message = Format("Mailbox {%s} is not able for execution", VisibleText(name));
      logger.LogWarning(message);
      job->End(message, 1);
      return;
    }
  }
  // A job that carries its own transfers (a manual send, a batch) uses
  // only their folders, which the feeder checks one transfer at a time: a
  // refused or unfinished folder of the mailbox that it does not use stops
  // nothing.
  RefusedFolders refused;
  if (!HasTransfers(*job)) {
    if (Status s = processMailboxConfiguration(*mb, refused); !s.ok()) {
      logger.LogError(s.message());
      job->End(s.message(), 1);
      return;
    }
    RefuseBadPatterns(*job, refused);
    ReportRefusedFolders(*job, refused);
  }

  auto numbered = appConfig.AddSequenceDurably(configPath);
  if (!numbered.ok()) {
    const std::string message = Format("Mailbox {%s}: unable to save the process number. Error: %s", name,
                                       numbered.message());
    logger.LogError(message);
    job->End(message, 1);
    return;
  }
  const int64_t seq = *numbered;
  NumberGivenTransfers(*job, seq);
  DeleteOldBackupFiles(seq, *mb, refused);
  RemoveOrphanFiles(*mb);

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
    return;
  }
  auto keys = std::make_shared<SessionKeys>(std::move(*loaded));

  mb->LockSession();
  ServerWait waiting(agentsPool, transferQueueSize, jobs_);
  auto session = StartSFTPSession(seq, mb, keys->signer, keys->keys);
  if (!session.ok()) {
    fail(session.message());
    // The slot is freed before the hand-back, which may wait for its
    // receiver: a slot is never held across a queue wait.
    mb->ReleaseSession();
    return;
  }
  if (job->test) ListSFTPDirRecursive(seq, *mb, *session, "/", depth);

  RunTransfers(job, seq, std::move(session).value(), keys, refused, waiting);

  if (Status s = appConfig.Save(configPath); !s.ok()) logger.LogError(s.message());
}

void Manager::RunTransfers(const std::shared_ptr<Job>& job, int64_t seq, Session session,
                           const std::shared_ptr<const SessionKeys>& keys, const RefusedFolders& refused,
                           ServerWait& waiting) {
  const std::shared_ptr<Mailbox> mb = job->mailbox;
  auto queue = std::make_shared<JobTransferQueue>(transferQueueSize);

  std::vector<std::thread> runs;  // the agent runs; filled by the dispatcher
  std::thread dispatcher([&] { Dispatch(job, queue, keys, runs); });

  Counter counter;
  Listing listing{seq, &counter, job, &session, queue, &refused};
  if (HasTransfers(*job)) {
    std::thread feeder(&Manager::feedTransfers, std::cref(listing));
    feeder.join();
  } else {
    std::thread send(&Manager::listFilesToSend, std::cref(listing));
    std::thread receive(&Manager::listFilesToReceive, std::cref(listing));
    send.join();
    receive.join();
  }
  waiting.End();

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
