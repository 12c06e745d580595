// Jobs of one mailbox take turns: however many managers are free, the jobs
// of a mailbox run one after the other, and each lists afresh.
#include <filesystem>
#include <string>

#include "engine_fixture.h"

namespace qor {
namespace {

using testing::Exists;
using testing::NamesIn;
using testing::ReadFile;
using testing::SshdPeer;
using testing::WriteFile;

class EngineTurnsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartSshd());
  }
};

Time LastEnd(Job& job) {
  Time last;
  for (const auto& t : job.Transfers()) {
    if (last.Before(t->Ended())) last = t->Ended();
  }
  return last;
}

// Two "send and receive" runs of one mailbox asked for at once, with a
// manager free for each: the second waits for the first to end, then finds
// nothing left to move. Every file moves once and nothing fails.
TEST_F(EngineTurnsTest, SecondJobOfAMailboxWaitsAndListsAfresh) {
  StartEngine(/*agents=*/4, /*managers=*/2);
  const std::string remote = sshd_->root();
  std::filesystem::create_directories(remote + "/in");
  std::filesystem::create_directories(remote + "/out");
  auto mb = KeyMailbox("MB", sshd_->port(), sshd_->user(), 2);
  AddSend(*mb, "$Path/out", remote + "/in", "$Path/sent");
  auto receive = AddReceive(*mb, "$Path/in", remote + "/out");
  {
    auto records = WriteRecords();
    receive->RemoveAfterCopy = true;
  }
  std::filesystem::create_directories(app_.Join("out"));
  constexpr int kFiles = 10;
  for (int k = 0; k < kFiles; ++k) {
    WriteFile(app_.Join("out/s" + std::to_string(k) + ".txt"), "send " + std::to_string(k));
    WriteFile(remote + "/out/r" + std::to_string(k) + ".txt", "receive " + std::to_string(k));
  }

  JobQueue& done = DoneQueue(2);
  std::shared_ptr<Job> jobs_of_mb[2];
  for (auto& job : jobs_of_mb) {
    job = std::make_shared<Job>();
    job->mailbox = mb;
    job->manual = true;
    job->done = &done;
  }
  for (auto& job : jobs_of_mb) ASSERT_TRUE(jobs().Push(job));
  WaitFor(done, 2);

  Job& first = jobs_of_mb[0]->TransferCount() > 0 ? *jobs_of_mb[0] : *jobs_of_mb[1];
  Job& second = &first == jobs_of_mb[0].get() ? *jobs_of_mb[1] : *jobs_of_mb[0];
  EXPECT_EQ(first.TransferCount(), 2u * kFiles);
  EXPECT_EQ(second.TransferCount(), 0u);
  EXPECT_FALSE(second.Started().Before(LastEnd(first)));
  EXPECT_EQ(first.Result(), 0) << first.ResultMessage();
  EXPECT_EQ(second.Result(), 0) << second.ResultMessage();

  for (int k = 0; k < kFiles; ++k) {
    const std::string n = std::to_string(k);
    EXPECT_EQ(ReadFile(remote + "/in/s" + n + ".txt"), "send " + n);
    EXPECT_EQ(ReadFile(app_.Join("sent/s" + n + ".txt")), "send " + n);
    EXPECT_EQ(ReadFile(app_.Join("in/r" + n + ".txt")), "receive " + n);
  }
  EXPECT_TRUE(NamesIn(app_.Join("out")).empty());
  EXPECT_TRUE(NamesIn(remote + "/out").empty());
  // No temporary download is left behind by a second copy of a file.
  EXPECT_TRUE(NamesIn(app_.Join("Temp")).empty());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "\tError\t"), 0) << log;
}

}  // namespace
}  // namespace qor
