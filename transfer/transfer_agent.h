// A transfer agent: the worker that moves the files of a job. Idle agents
// wait in the process-wide agent pool; a manager takes some for a job and
// each agent puts itself back into its pool when its run ends.
#pragma once

#include <memory>

#include "core/queue.h"

namespace qor {

class TransferAgent;
using AgentPool = BlockingQueue<std::shared_ptr<TransferAgent>>;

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

 private:
  AgentPool* const pool_;
};

}  // namespace qor
