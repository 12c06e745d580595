#include "transfer/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/logger.h"
#include "core/timeutil.h"
#include "transfer/service.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

// Jobs of a deleted mailbox go back unrun to whoever waits for them; the
// worker returns once the queue is closed and drained.
TEST(ManagerTest, HandsJobsBackUntilTheQueueIsClosed) {
  AgentPool pool(1);
  Manager manager(&pool);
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

// A job of a disabled mailbox comes back unrun. When someone asked for it
// the log says so in one line; the service's own jobs, which come back
// every second, leave no line.
TEST(ManagerTest, DroppedJobOfADisabledMailbox) {
  struct Case {
    bool manual, test;
    const char* line;  // the warning, or "" for none
  };
  const Case cases[] = {
      {true, false, "\tWarning\tMailbox {OFF} is disabled, the job was not run\n"},  // "Send and receive", "Receive"
      {true, true, "\tWarning\tMailbox {OFF} is disabled, the job was not run\n"},   // the connection test
      {false, false, ""},                                                              // scheduled
  };
  for (const Case& c : cases) {
    testing::ScopedApplication app;
    app.InstallLogger();
    AgentPool pool(1);
    Manager manager(&pool);
    JobQueue jobs(1);
    JobQueue done(1);
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->Name = "OFF";
    mailbox->Disabled = true;
    auto job = std::make_shared<Job>();
    job->done = &done;
    job->mailbox = mailbox;
    job->manual = c.manual;
    job->test = c.test;
    ASSERT_TRUE(jobs.Push(job));
    jobs.Close();
    manager.ProcessJobs(jobs);
    EXPECT_EQ(done.TryPop(), job);
    EXPECT_TRUE(job->Started().IsZero());

    logger.Close();
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(app.Join("Logs"))) {
      log += testing::ReadFile(e.path().string());
    }
    if (*c.line == '\0') {
      EXPECT_EQ(log, "");
    } else {
      // One line, after its date.
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
      EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    }
  }
}

// In service mode a scheduled job of the service whose mailbox is not due
// goes straight back to the service loop, which keeps it until it is; the
// manager neither runs it nor holds it.
TEST(ManagerTest, ServiceJobThatIsNotDueGoesBackUnrun) {
  AgentPool pool(1);
  Manager manager(&pool);
  JobQueue jobs(1);
  JobQueue done(1);
  jobDone = &done;
  daemonMode = true;
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->Name = "LATER";
  mailbox->ConnectionInterval = 5;
  mailbox->LastConnection = CustomDate{Now()};
  auto job = NewScheduledJob(mailbox, &done);
  ASSERT_TRUE(jobs.Push(job));
  jobs.Close();
  manager.ProcessJobs(jobs);
  daemonMode = false;
  jobDone = nullptr;
  EXPECT_EQ(done.TryPop(), job);
  EXPECT_TRUE(job->Started().IsZero());
}

}  // namespace
}  // namespace qor
