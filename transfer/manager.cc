#include "transfer/manager.h"

namespace qor {

void Manager::ProcessJobs(JobQueue& jobs) {
  while (auto job = jobs.Pop()) {
  }
}

}  // namespace qor
