#include "transfer/runtime.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "core/format.h"

namespace qor {

JobQueue* jobQueue = nullptr;
AgentPool* agentPool = nullptr;

Status StartTransferRuntime(int64_t agents, int64_t managers, size_t job_capacity) {
  agents = std::max<int64_t>(agents, 1);
  managers = std::max<int64_t>(managers, 1);
  try {
    agentPool = new AgentPool(static_cast<size_t>(agents));
    for (int64_t k = 0; k < agents; ++k) agentPool->Push(std::make_shared<TransferAgent>(agentPool));

    jobQueue = new JobQueue(job_capacity);

    for (int64_t k = 0; k < managers; ++k) {
      // Each manager and its thread live until the process ends; the
      // process never waits for them.
      auto* manager = new Manager(agentPool);
      std::thread([manager, jobs = jobQueue] { manager->ProcessJobs(*jobs); }).detach();
    }
  } catch (const std::system_error& e) {
    return Status::Error(Format("unable to start the transfer workers. Error: %s", e.what()));
  } catch (const std::bad_alloc&) {
    return Status::Error("unable to start the transfer workers. Error: out of memory");
  }
  return Status::OK();
}

}  // namespace qor
