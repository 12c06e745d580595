// The service loop: finished jobs come back as the next job of their
// mailbox, which goes out once the mailbox is due.
#include "transfer/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/logger.h"
#include "core/timeutil.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

std::shared_ptr<Mailbox> MailboxLastRun(const std::string& name, int64_t interval, int64_t minutes_ago) {
  auto mb = std::make_shared<Mailbox>();
  mb->Name = name;
  mb->ConnectionInterval = interval;
  mb->LastConnection = CustomDate{Now().Add(-Minutes(minutes_ago))};
  return mb;
}

// Done is filled and closed before the loop starts: the loop takes all of
// it, queues what is due in one pass and returns.
TEST(ServiceLoopTest, QueuesDueMailboxesKeepsTheOthersAndLogsAnOverrunOnce) {
  testing::ScopedApplication app;
  app.InstallLogger();
  JobQueue done(20);
  JobQueue jobs(20);
  struct Case {
    std::shared_ptr<Mailbox> mailbox;
    bool ran;     // the finished job was started (not handed back unrun)
    bool queued;  // its follow-up goes out in the first pass
  };
  auto late = MailboxLastRun("LATE", 1, 2);  // a run longer than the interval
  auto deleted = MailboxLastRun("GONE", 0, 0);  // due at once, were it not deleted
  deleted->deleted = true;
  const Case cases[] = {
      {late, true, true},
      {late, true, true},  // overran again: no second line
      {MailboxLastRun("UNRUN", 1, 2), false, true},
      {MailboxLastRun("ALWAYS", 0, 0), true, true},  // no interval: due at once, never late
      {MailboxLastRun("WAITS", 5, 0), true, false},
      {deleted, true, false},
  };
  std::map<std::string, int> want;
  for (const Case& c : cases) {
    auto job = NewScheduledJob(c.mailbox, &done);
    if (c.ran) job->Start();
    ASSERT_TRUE(done.Push(job));
    if (c.queued) ++want[c.mailbox->Name];
  }
  done.Close();
  // Every finished job gets a follow-up: the loop itself drops those of
  // deleted mailboxes.
  ServeFinishedJobs(done, jobs, [](const Job& finished) { return NewScheduledJob(finished.mailbox, finished.done); });

  std::map<std::string, int> got;
  while (auto job = jobs.TryPop()) {
    EXPECT_TRUE((*job)->Started().IsZero());  // a fresh job, not the finished one
    ++got[(*job)->mailbox->Name];
  }
  EXPECT_EQ(got, want);

  logger.Close();
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(app.Join("Logs"))) {
    log += testing::ReadFile(e.path().string());
  }
  const std::string line =
      "\tWarning\tMailbox {LATE} runs longer than its connection interval of {1} minutes: each run starts "
      "when the previous one has ended\n";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // nothing else was logged
}

// A due job that a manager takes a minute or more after the loop queued it
// says, once, that the managers cannot keep up; one taken at once says
// nothing. The time is the service's clock.
TEST(ServiceLoopTest, ADueJobThatWaitsLongForAManagerIsLoggedOnce) {
  testing::ScopedApplication app;
  app.InstallLogger();
  FakeClock clock(Time::Date(2024, 3, 10, 12, 0, 0, 0, Zone::Local()));
  SetClock(&clock);
  struct Restore {
    ~Restore() { SetClock(nullptr); }
  } restore;
  JobQueue done(10);
  JobQueue jobs(10);
  for (const char* name : {"QUICK", "LATE", "LATER"}) {
    ASSERT_TRUE(done.Push(NewScheduledJob(MailboxLastRun(name, 1, 2), &done)));
  }
  done.Close();
  ServeFinishedJobs(done, jobs, [](const Job& finished) { return NewScheduledJob(finished.mailbox, finished.done); });

  std::vector<std::shared_ptr<Job>> queued;
  while (auto job = jobs.TryPop()) queued.push_back(*job);
  ASSERT_EQ(queued.size(), 3u);
  JobTaken(*queued[0]);
  clock.Advance(Minutes(2));
  JobTaken(*queued[1]);
  JobTaken(*queued[2]);

  logger.Close();
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(app.Join("Logs"))) {
    log += testing::ReadFile(e.path().string());
  }
  const std::string line = "\tWarning\tMailbox {" + queued[1]->mailbox->Name +
                           "} waited 120 seconds for a free job manager after it was due: the managers cannot keep "
                           "every mailbox at its connection interval (setting managers)\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // nothing else was logged
}

}  // namespace
}  // namespace qor
