// The job manager: each manager thread owns one Manager and runs
// ProcessJobs on the process-wide job queue until that queue is closed.
#pragma once

#include <cstddef>
#include <memory>

#include "core/queue.h"
#include "transfer/job.h"
#include "transfer/transfer_agent.h"

namespace qor {

class Manager {
 public:
  // agentsPool must outlive the manager.
  explicit Manager(AgentPool* agentsPool, size_t transferQueueSize = kTransferQueueSize)
      : agentsPool(agentsPool), transferQueueSize(transferQueueSize) {}

  // Capacity of every transfer queue of a job.
  static constexpr size_t kTransferQueueSize = 1000;

  // Takes jobs from jobs, waiting while it is empty, and hands each back to
  // whoever waits for it (its done queue, when it has one); returns once
  // jobs is closed and empty.
  void ProcessJobs(JobQueue& jobs);

  AgentPool* const agentsPool;  // shared by every manager
  const size_t transferQueueSize;
};

}  // namespace qor
