// The job manager: each manager thread owns one Manager and runs
// ProcessJobs on the process-wide job queue until that queue is closed.
//
// One job, on the manager thread: drop it (deleted mailbox, or a disabled
// one without transfers), or, when its mailbox is not due, hand it back to
// the service loop (a job of the service) or put it back on the queue, or
// stamp the mailbox's last connection, check and prepare its folders, take
// a process number, prune old backups, load the key material, take a
// session slot and open the listing session. Then, each on a thread of its
// own: a dispatcher that takes the mailbox's Sessions agents from the pool
// and runs each over the job's transfer queue, and either the two listers
// (send folders listed locally, receive folders over the listing session)
// or, for a job that carries its own transfers, a feeder. When listing has
// ended the queue is closed, the listing session closed and its slot freed;
// when every agent run has ended, transfers that no agent could take are
// ended as failed, the configuration is saved and the job handed back on
// its done queue.
//
// A manager that waits on a server (opening the listing session, listing)
// is not free for work. While fewer than the managers started with
// ProcessJobs are free, each manager that begins such a wait starts a helper
// manager on the same queue, up to kMaxManagers managers in all, so that a
// job on a server that keeps it waiting holds only its own mailbox, never
// the due mailboxes of other servers. A helper ends once more managers than
// that are free again; ProcessJobs returns only after every helper ended.
//
// Jobs of one mailbox never run at the same time in a process, so that no
// file is listed or moved twice: a job whose mailbox already has a job
// running joins that mailbox's line instead of running, and the manager
// goes on with the next job. When the running job has been handed back, its
// manager thread takes the first job of the line, which goes through the
// drop and due tests again and lists afresh. No manager waits for another
// one, and a job in line is not put back on the job queue.
//
// Waits: on the job queue, a job's done queue, the listing slot, the
// listers and the agent runs (manager); on the agent pool (dispatcher, which
// gives up once the transfer queue is closed and empty); on room in the
// transfer queue while an agent can make room (listers, feeder). No lock is
// held across any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "transfer/counter.h"
#include "transfer/job.h"
#include "transfer/preparation.h"
#include "ssh/session.h"
#include "transfer/transfer_agent.h"

namespace qor {

class ServerWait;  // a manager's wait on its server (manager.cc)

class Manager {
 public:
  // agentsPool must outlive the manager.
  explicit Manager(AgentPool* agentsPool, size_t transferQueueSize = kTransferQueueSize)
      : agentsPool(agentsPool), transferQueueSize(transferQueueSize) {}

  // Capacity of every transfer queue of a job.
  static constexpr size_t kTransferQueueSize = 1000;

  // Takes jobs from jobs, waiting while it is empty, runs or drops each and
  // hands it back to whoever waits for it (its done queue, when it has
  // one); returns once jobs is closed and empty and every helper manager
  // started meanwhile has ended.
  void ProcessJobs(JobQueue& jobs);
  // The body of a helper manager: takes jobs from jobs as ProcessJobs does
  // until it is not needed any more (true) or jobs is closed and empty
  // (false).
  bool HelpWithJobs(JobQueue& jobs);

  AgentPool* const agentsPool;  // shared by every manager
  const size_t transferQueueSize;

  // What the listers and the feeder of one job share.
  struct Listing {
    int64_t seq = 0;
    Counter* counter = nullptr;
    std::shared_ptr<Job> job;
    Session* session = nullptr;  // the listing session (receive lister only)
    std::shared_ptr<JobTransferQueue> queue;
    // The folders that preparation refused: not listed.
    const RefusedFolders* refused = nullptr;
  };

 private:
  // Drops job, queues it again when it is not due, puts it in its
  // mailbox's line, or runs it and hands it back. has_turn: the job was
  // taken from its mailbox's line. Returns true when the job held its
  // mailbox's turn, which then passes to the next job in line.
  bool Run(const std::shared_ptr<Job>& job, JobQueue& jobs, bool has_turn);
  // Runs a job taken from jobs, and the jobs of its mailbox's line that its
  // turn passes to.
  void Take(std::shared_ptr<Job> job, JobQueue& jobs);
  // Runs a due job that holds its mailbox's turn, from the stamp of its
  // last connection to the save; the caller hands it back.
  void RunJob(const std::shared_ptr<Job>& job);
  // Runs the due job from the listing session on; returns when its agents
  // have ended.
  // waiting ends once listing has.
  void RunTransfers(const std::shared_ptr<Job>& job, int64_t seq, Session session,
                    const std::shared_ptr<const SessionKeys>& keys, const RefusedFolders& refused,
                    ServerWait& waiting);
  void Dispatch(const std::shared_ptr<Job>& job, const std::shared_ptr<JobTransferQueue>& queue,
                const std::shared_ptr<const SessionKeys>& keys, std::vector<std::thread>& runs);

  // The listers and the feeder (transfer/listing.cc).
  static void listFilesToSend(const Listing& listing);
  static void listFilesToReceive(const Listing& listing);
  static void feedTransfers(const Listing& listing);

  JobQueue* jobs_ = nullptr;  // the queue this manager takes jobs from
};

// The jobs that managers have taken from a job queue and not yet handed
// back or queued again, those waiting in a mailbox's line included.
int64_t JobsInHand();

// The jobs running now (at most one per mailbox).
std::vector<std::shared_ptr<Job>> RunningJobs();

}  // namespace qor
