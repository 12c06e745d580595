#include "transfer/manager.h"

namespace qor {

// Runs no transfer yet: every job goes straight back to whoever waits for
// it, so that a producer waiting on its done queue is never left waiting.
void Manager::ProcessJobs(JobQueue& jobs) {
  while (auto job = jobs.Pop()) {
    if ((*job)->done) (*job)->done->Push(*job);
  }
}

}  // namespace qor
