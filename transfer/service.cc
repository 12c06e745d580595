#include "transfer/service.h"

namespace qor {

JobQueue* jobDone = nullptr;
std::atomic<bool> daemonMode{false};

std::shared_ptr<Job> NewScheduledJob(std::shared_ptr<Mailbox> mailbox, JobQueue* done) {
  auto job = std::make_shared<Job>();
  job->mailbox = std::move(mailbox);
  job->done = done;
  return job;
}

}  // namespace qor
