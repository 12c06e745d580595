// A transfer agent: the worker that moves the files of a job. Idle agents
// wait in the process-wide agent pool; a job's dispatcher takes some of
// them and runs Do on each, on a thread of its own, over the job's transfer
// queue; each agent puts itself back into its pool when its run ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/queue.h"
#include "ssh/session.h"
#include "transfer/transfer.h"
#include "transfer/transfer_queue.h"

namespace qor {

class TransferAgent;
using AgentPool = BlockingQueue<std::shared_ptr<TransferAgent>>;
using JobTransferQueue = TransferQueue<std::shared_ptr<Transfer>>;

// Largest amount of downloaded data an agent keeps before handing it to the
// file writer; the buffers exist only while a download runs. Small enough
// that a piece is still in the processor's cache when it is copied to the
// writer and from there into the file: pieces of a megabyte cost more CPU
// per MiB once several downloads run at once.
inline constexpr size_t kDownloadBuffer = 128 << 10;

class TransferAgent : public std::enable_shared_from_this<TransferAgent> {
 public:
  // pool must outlive the agent; the process-wide pool lives until the
  // process ends.
  explicit TransferAgent(AgentPool* pool) : pool_(pool) {}
  TransferAgent(const TransferAgent&) = delete;
  TransferAgent& operator=(const TransferAgent&) = delete;

  AgentPool* pool() const { return pool_; }

  // Puts this agent back into its pool. The agent must be owned by a
  // shared_ptr.
  void ReturnToPool() { pool_->Push(shared_from_this()); }

  // Performs the transfers of queue in queue order until it is closed and
  // empty, or until the agent's session cannot be opened (that transfer
  // fails; the others are left to the job's other agents). The session is
  // opened, and a session slot of the mailbox taken, at the first transfer
  // that is not a test transfer. On every way out: the session is closed,
  // the slot freed, the agent put back into its pool, in this order.
  void Do(const std::shared_ptr<JobTransferQueue>& queue, const std::shared_ptr<const SessionKeys>& keys);

  // Runs the post-transfer commands of the ended transfer t (see
  // transfer/commands.h): never changes its status.
  static void run(Transfer& t);

 private:
  // Moves one transfer over session; ends t with its status and message.
  void Upload(Session& session, Transfer& t);
  void Download(Session& session, Transfer& t);

  AgentPool* const pool_;
  // The read buffer of the uploads of one run of Do: made at its first
  // upload, reused (not cleared) by the next ones, freed when the run ends.
  std::unique_ptr<char[]> upload_buffer_;
};

// A byte reader over a local file that adds what it reads to a transfer's
// progress.
class TransferReader {
 public:
  // fd stays owned by the caller.
  TransferReader(int fd, Transfer& t) : fd_(fd), t_(t) {}
  // Reads up to n bytes; 0 at the end of the file. Errors are the system's.
  Result<size_t> Read(void* p, size_t n);

 private:
  int fd_;
  Transfer& t_;
};

// Removes what downloads that never ended (a killed process, a power cut)
// left in the temporary folder: regular files named as a download's
// temporary file (32 letters and digits, then the creation time as
// "02012006150405.000") that no download holds (see CreateHeldFile in
// transfer/move_file.h), whatever their age. Other files stay. Logs one
// line with the count when there was anything to remove.
void RemoveStaleDownloadFiles();

}  // namespace qor
