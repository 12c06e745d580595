#include "transfer/manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace qor {
namespace {

// Jobs of a deleted mailbox go back unrun to whoever waits for them; the
// worker returns once the queue is closed and drained.
TEST(ManagerTest, HandsJobsBackUntilTheQueueIsClosed) {
  AgentPool pool(1);
  Manager manager(&pool);
  EXPECT_EQ(manager.transferQueueSize, 1000u);
  JobQueue jobs(10);
  JobQueue done(10);
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->deleted = true;
  auto waited = std::make_shared<Job>();
  waited->done = &done;
  waited->mailbox = mailbox;
  auto unwaited = std::make_shared<Job>();
  unwaited->mailbox = mailbox;
  ASSERT_TRUE(jobs.Push(waited));
  ASSERT_TRUE(jobs.Push(unwaited));
  jobs.Close();
  std::thread worker([&] { manager.ProcessJobs(jobs); });
  worker.join();
  auto back = done.TryPop();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, waited);
  EXPECT_FALSE(done.TryPop().has_value());
}

}  // namespace
}  // namespace qor
