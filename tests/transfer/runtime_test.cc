// The stop of a run by a signal.
#include "transfer/runtime.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "core/timeutil.h"

namespace qor {
namespace {

// What the stop found when it ended: the exit status of the death test.
void ExitWithQueueState() { _exit(jobQueue->closed() && jobQueue->size() == 0 ? 0 : 1); }

// A stop signal drops the jobs still queued at once, and no job is taken
// any more: none of them starts after the stop. (A child process of its
// own, started afresh: the stop ends the process that receives the signal,
// and it starts threads.)
TEST(StopOnSignalDeathTest, QueuedJobsAreDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // No manager takes the jobs: they wait in the queue.
        jobQueue = new JobQueue(16);
        auto mb = std::make_shared<Mailbox>();
        mb->Name = "WAITING";
        for (int i = 0; i < 3; ++i) {
          auto job = std::make_shared<Job>();
          job->mailbox = mb;
          jobQueue->Push(job);
        }
        if (!StopOnSignal(std::chrono::milliseconds(0), ExitWithQueueState).ok()) _exit(2);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor
