// One run of one mailbox: the unit that producers put on the job queue and
// that a manager thread executes (scheduled, scheduled test, batch, manual
// send, receive now, send and receive now, connection test).
//
// A Job is shared (shared_ptr) by its creator, the manager that runs it,
// the listers or the feeder that add its transfers, and whoever waits on
// its done queue. The creator sets the public fields before the job is
// queued; nobody changes them afterwards. The transfers, the start and end
// times, the result and the messages are behind the job's mutex.
//
// Lock order: the Job mutex, then a Transfer mutex (End ends the job's
// transfers while holding it); nothing takes a Job mutex while holding a
// Transfer mutex.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "core/queue.h"
#include "core/timeutil.h"
#include "transfer/transfer.h"

namespace qor {

struct Job;
// The job queue, the done queue of finished jobs, and a page's private
// queue for one connection test.
using JobQueue = BlockingQueue<std::shared_ptr<Job>>;

struct Job {
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Where the manager hands the job back when it is finished or dropped;
  // null when nobody waits. Must outlive the job's run.
  JobQueue* done = nullptr;
  std::shared_ptr<qor::Mailbox> mailbox;  // the mailbox to run
  bool manual = false;  // run at once, no due test; never queued again
  bool test = false;    // dry run
  // When set, only this receive folder is listed and no send folder.
  std::shared_ptr<ReceiveFolder> receiveFolder;

  // Sets the start time to now unless it is set already.
  void Start();
  // The first call sets the end time to now, the result and the message
  // (when not empty), then starts and ends, in order, every transfer of the
  // job with the same message and result (a transfer that ended already
  // keeps its own outcome). Later calls change nothing.
  void End(const std::string& message, int result);
  // 0 until End sets it.
  int Result();
  // The messages joined with no separator; "" when none.
  std::string ResultMessage();

  // Appends a transfer (the creator before queueing, or a lister while the
  // job runs).
  void AddTransfer(std::shared_ptr<Transfer> t);
  // Claims the transfer of the local file local to or from the remote file
  // remote for this job; false when the job claimed it already (two folders
  // of the mailbox with the same local and remote folder list the same
  // file), so that a lister never queues one file twice for one name.
  bool ClaimFile(bool upload, const std::string& local, const std::string& remote);
  // A copy of the transfer list, in order.
  std::vector<std::shared_ptr<Transfer>> Transfers();
  size_t TransferCount();
  Time Started();
  Time Ended();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> transfer_;  // guarded by mu_
  Time started_;                                     // guarded by mu_
  Time ended_;                                       // guarded by mu_
  int result_ = 0;                                   // guarded by mu_
  std::vector<std::string> messages_;                // guarded by mu_
  // The claimed files: direction, local and remote path.
  std::set<std::tuple<bool, std::string, std::string>> claimed_;  // guarded by mu_
};

}  // namespace qor
