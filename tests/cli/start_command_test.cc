// The service loop's decision for a job that came back: queue the mailbox
// again, or drop the job.
#include "cli/start_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "transfer/service.h"

namespace qor {
namespace {

TEST(NextServiceJobTest, ScheduledJobOfALiveMailboxRunsAgain) {
  Config config;
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->Name = "ALPHA";
  ASSERT_TRUE(config.AddMailbox(mailbox).ok());
  JobQueue done(10);

  auto finished = NewScheduledJob(mailbox, &done);
  finished->Start();
  finished->End("failed", 1);
  auto next = NextServiceJob(*finished);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, finished);
  EXPECT_EQ(next->mailbox, mailbox);
  EXPECT_EQ(next->done, &done);
  EXPECT_FALSE(next->manual);
  EXPECT_FALSE(next->test);
  EXPECT_EQ(next->TransferCount(), 0u);
  EXPECT_TRUE(next->Started().IsZero());
  EXPECT_EQ(next->Result(), 0);

  // Once the mailbox is taken out of the table its jobs stop circulating,
  // and so do jobs of the record that an update replaced.
  ASSERT_TRUE(config.DeleteMailbox("ALPHA").ok());
  EXPECT_EQ(NextServiceJob(*finished), nullptr);

  auto old_record = std::make_shared<Mailbox>();
  old_record->Name = "BRAVO";
  ASSERT_TRUE(config.AddMailbox(old_record).ok());
  auto replacement = std::make_shared<Mailbox>();
  replacement->Name = "BRAVO";
  ASSERT_TRUE(config.UpdateMailbox("BRAVO", replacement).ok());
  EXPECT_EQ(NextServiceJob(*NewScheduledJob(old_record, &done)), nullptr);
  EXPECT_NE(NextServiceJob(*NewScheduledJob(replacement, &done)), nullptr);
}

TEST(NextServiceJobTest, TestAndManualJobsAreDropped) {
  auto mailbox = std::make_shared<Mailbox>();
  JobQueue done(10);
  auto test_job = NewScheduledJob(mailbox, &done);
  test_job->test = true;
  auto manual_job = NewScheduledJob(mailbox, &done);
  manual_job->manual = true;
  EXPECT_EQ(NextServiceJob(*test_job), nullptr);
  EXPECT_EQ(NextServiceJob(*manual_job), nullptr);
}

// A mailbox named twice runs once: a second job of it would find it just
// run, not due, and wait its whole interval without a word.
TEST(StartCommandTest, MailboxNamedTwiceRunsOnce) {
  testing::TempDir app;
  testing::ClosedPort closed;
  testing::WriteFile(app.Join("config.json"),
                     R"({"disable_autoupdate": true, "mailboxes": {"B7": {"address": "127.0.0.1", "port": )" +
                         std::to_string(closed.port()) + R"(, "password_authentication": true,
      "send_folders": [{"local": "$Path/out", "remote": "/in"}]}}})");
  testing::RunResult r = testing::RunQor(app.path(), {"start", "-mailbox", "B7;B7; B7"});
  EXPECT_EQ(r.status, 1) << r.out;
  size_t runs = 0;
  for (size_t at = r.out.find("Starting tcp connection"); at != std::string::npos;
       at = r.out.find("Starting tcp connection", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 1u) << r.out;
}

}  // namespace
}  // namespace qor
