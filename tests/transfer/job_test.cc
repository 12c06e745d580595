// Jobs and transfers: how ends combine, messages, rates and names, and the
// transfer record.
#include "transfer/job.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/build_info.h"
#include "transfer/transfer.h"

namespace qor {
namespace {

// Each test runs on a FakeClock, so Start, End, Rate and the JSON times read a time the test
// controls. TearDown puts back whatever clock SetUp replaced, so later tests do not inherit the
// fake one.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetClock(&clock_); }
  void TearDown() override { SetClock(previous_); }

  // The default path makes LocalFileName "a.txt". The result is a shared_ptr because
  // Job::AddTransfer takes shared transfers.
  std::shared_ptr<Transfer> NewTransfer(const std::string& local = "/out/a.txt") {
    auto t = std::make_shared<Transfer>();
    t->Local = local;
    return t;
  }

  // A fixed UTC instant, so times taken before and after Advance compare exactly with Equal.
  FakeClock clock_{Time::Date(2024, 3, 1, 10, 0, 0, 0, Zone::UTC())};
  Clock* previous_ = nullptr;
};

TEST_F(JobTest, EndEndsUnfinishedTransfersOnce) {
  Job job;
  auto done = NewTransfer(), running = NewTransfer(), queued = NewTransfer();
  for (auto& t : {done, running, queued}) job.AddTransfer(t);
  done->Start();
  // This transfer ends with status 0 before the job does, so the job's later End must leave its
  // status and its single "sent" message alone.
  done->End("", 0);
  done->AddMessage("sent");
  running->Start();
  // Saved so the check below can show that the job's End does not restart a transfer that was
  // already running.
  const Time start_of_running = running->Started();

  // The 5 seconds keep the end time apart from both start times; otherwise the Equal checks could
  // not tell them apart.
  clock_.Advance(Seconds(5));
  job.End("listing failed", 1);
  const Time end = clock_.Now();

  EXPECT_EQ(job.Result(), 1);
  EXPECT_EQ(job.ResultMessage(), "listing failed");
  EXPECT_TRUE(job.Ended().Equal(end));
  // The transfer that had ended keeps its outcome.
  EXPECT_EQ(done->Status(), 0);
  ASSERT_EQ(done->Messages().size(), 1u);
  EXPECT_EQ(done->Messages()[0].Message, "sent");
  // The others take the job's result and message; one never started gets
  // its start time now.
  for (auto& t : {running, queued}) {
    EXPECT_EQ(t->Status(), 1);
    ASSERT_EQ(t->Messages().size(), 1u);
    EXPECT_EQ(t->Messages()[0].Message, "listing failed");
    EXPECT_TRUE(t->Ended().Equal(end));
  }
  EXPECT_TRUE(running->Started().Equal(start_of_running));
  // The transfer that never started gets the job's end time as its start, so its start and end are
  // equal.
  EXPECT_TRUE(queued->Started().Equal(end));

  // The first end wins.
  clock_.Advance(Seconds(5));
  // A later End with another result and message changes nothing, and it adds no second message to
  // the transfers.
  job.End("other", 0);
  EXPECT_EQ(job.Result(), 1);
  EXPECT_EQ(job.ResultMessage(), "listing failed");
  EXPECT_TRUE(job.Ended().Equal(end));
  EXPECT_EQ(queued->Messages().size(), 1u);
}

TEST_F(JobTest, EndWithoutMessage) {
  Job job;
  auto t = NewTransfer();
  job.AddTransfer(t);
  // Before End the result reads 0, the same as a success.
  EXPECT_EQ(job.Result(), 0);  // never ended
  // An empty message adds no message to the transfers, but it still stamps their end time.
  job.End("", 0);
  EXPECT_EQ(job.ResultMessage(), "");
  EXPECT_EQ(t->Status(), 0);
  EXPECT_TRUE(t->Messages().empty());
  EXPECT_FALSE(t->Ended().IsZero());
}

TEST_F(JobTest, StartKeepsTheFirstTime) {
  Job job;
  job.Start();
  const Time first = job.Started();
  clock_.Advance(Seconds(1));
  job.Start();
  EXPECT_TRUE(job.Started().Equal(first));
}

TEST_F(JobTest, TransferEndAndMessages) {
  auto t = NewTransfer();
  // An empty message is dropped, which is why exactly two messages remain below.
  t->AddMessage("");  // nothing
  t->End("failed", 1);
  // The second End is ignored: the status stays 1 and "again" is never recorded.
  t->End("again", 0);  // changes nothing
  t->AddMessage("command ran");
  auto messages = t->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Message, "failed");
  EXPECT_EQ(messages[1].Message, "command ran");
  EXPECT_EQ(t->Status(), 1);
  // A transfer's own End leaves its start time at zero, unlike the job's End, which stamps
  // transfers that never started.
  EXPECT_TRUE(t->Started().IsZero());  // End does not start
}

TEST_F(JobTest, RateAndPercentage) {
  auto t = NewTransfer();
  EXPECT_EQ(t->Rate(), 0);  // not started
  t->Start();
  t->Progress = 3000;
  // With no elapsed time the rate is 0, so there is no division by zero.
  EXPECT_EQ(t->Rate(), 0);  // no time has passed
  clock_.Advance(Seconds(2));
  // 3000 bytes over 2 seconds gives 1500 bytes per second.
  EXPECT_DOUBLE_EQ(t->Rate(), 1500);  // running: until now
  t->End("", 0);
  clock_.Advance(Seconds(10));
  // Once ended, the elapsed time is fixed at 2 seconds, so 10 more seconds leave the rate at 1500.
  EXPECT_DOUBLE_EQ(t->Rate(), 1500);  // ended: until the end

  struct Case {
    int64_t progress, size;
    std::string want;
  } cases[] = {
      {5, 0, "0.0%"}, {5, -1, "0.0%"}, {1, 3, "33.3%"}, {3, 8, "37.5%"}, {0, 8, "0.0%"}, {8, 8, "100.0%"},
      {12, 8, "100.0%"},  // a file that grew: never over 100
  };
  // One decimal place, so 1 of 3 prints "33.3%". A size of 0 or below prints "0.0%", and progress
  // above the size is capped at "100.0%".
  for (const Case& c : cases) {
    t->Progress = c.progress;
    t->Size = c.size;
    EXPECT_EQ(t->PercentageDone(), c.want) << c.progress << "/" << c.size;
  }
}

TEST_F(JobTest, NamesModesAndLineEnds) {
  struct NameCase {
    std::string path, file, folder;
  } names[] = {
      {"C:\\data\\f.txt", "f.txt", "C:\\data"},
      {"f.txt", "f.txt", ""},
      {"/f.txt", "f.txt", ""},
      {"/a/b/f.txt", "f.txt", "/a/b"},
      {"/a\\b/f.txt", "f.txt", "/a\\b"},
  };
  // Both '/' and '\\' count as separators. A bare name, or one directly under the root as in
  // "/f.txt", has an empty folder rather than "/".
  for (const NameCase& c : names) {
    Transfer t;
    t.Local = c.path;
    t.Remote = c.path;
    EXPECT_EQ(t.LocalFileName(), c.file) << c.path;
    EXPECT_EQ(t.LocalFolderName(), c.folder) << c.path;
    EXPECT_EQ(t.RemoteFileName(), c.file) << c.path;
    EXPECT_EQ(t.RemoteFolderName(), c.folder) << c.path;
  }

  struct ModeCase {
    int value;
    std::string text;
    bool upload, download;
  } modes[] = {
      {0, "upload", true, false},        {1, "upload with backup", true, false},
      {2, "upload and delete", true, false}, {3, "download", false, true},
      {4, "download and delete", false, true}, {7, "unknow", false, false},
      {-1, "unknow", false, false},
  };
  // Values 0 to 4 are named and are either an upload or a download. Any other value, such as 7 or
  // -1, gives "unknow" and is neither.
  for (const ModeCase& c : modes) {
    TransferMode m{c.value};
    EXPECT_EQ(m.String(), c.text);
    EXPECT_EQ(m.IsUpload(), c.upload) << c.value;
    EXPECT_EQ(m.IsDownload(), c.download) << c.value;
  }

  struct EndLineCase {
    std::string end_line;
    bool binary, windows, linux_;
  } ends[] = {
      {"", true, false, false},        {"BINARY", true, false, false},
      {"Windows", false, true, false}, {"linux", false, false, true},
      {"binary ", false, false, false}, {" linux", false, false, false},
  };
  // The comparison ignores case ("BINARY", "Windows") but does not trim spaces, so "binary " and "
  // linux" match nothing. An empty value counts as binary.
  for (const EndLineCase& c : ends) {
    Transfer t;
    t.EndLine = c.end_line;
    EXPECT_EQ(t.IsEndLineBinary(), c.binary) << "[" << c.end_line << "]";
    EXPECT_EQ(t.IsEndLineWindows(), c.windows) << "[" << c.end_line << "]";
    EXPECT_EQ(t.IsEndLineLinux(), c.linux_) << "[" << c.end_line << "]";
  }
}

TEST_F(JobTest, TransferRecordJson) {
  auto mb = std::make_shared<Mailbox>();
  mb->Name = "A&B";
  const std::string saved_host = hostName;
  hostName = "host<1>";
  Transfer t;
  t.Mailbox = mb;
  t.ProcessID = 12;
  t.TransferID = 3;
  t.Local = "/out/a\"b.txt";
  t.Remote = "/in/a.txt";
  t.Mode = ModeUploadWithBackup;
  t.Size = 999;

  const std::string os = kBuildOS;
  // A transfer that never started prints both times as the zero time. transfer_id joins ProcessID
  // and TransferID as "12-3", and ModeUploadWithBackup gives "upload":true. file_size reads 0 here
  // although Size is 999.
  auto never_started = t.JSON();
  ASSERT_TRUE(never_started.ok());
  EXPECT_EQ(*never_started,
            "{\"channel\":{\"ended\":\"0001-01-01T00:00:00Z\",\"file_size\":0,"
            "\"local_file\":\"/out/a\\\"b.txt\",\"local_name\":\"host\\u003c1\\u003e\","
            "\"name\":\"SFTPMailbox\",\"plataform\":\"" + os + "\",\"protocol\":\"SFTP\","
            "\"remote_file\":\"/in/a.txt\",\"remote_name\":\"A\\u0026B\",\"return_code\":0,"
            "\"started\":\"0001-01-01T00:00:00Z\",\"transfer_id\":\"12-3\",\"upload\":true}}");

  // Half a second past the hour in a zone three hours behind UTC, so the record must keep the
  // fraction and the "-03:00" offset: ".5" for the start and one second later for the end.
  clock_.Set(Time::Date(2024, 3, 1, 10, 0, 0, 500000000, Zone::Fixed("X", -3 * 3600)));
  t.Start();
  clock_.Advance(Seconds(1));
  t.End("x", 1);
  // Mode is changed after End and "upload" still turns false, so JSON reads the mode when it is
  // called.
  t.Mode = ModeDownload;
  auto ended = t.JSON();
  ASSERT_TRUE(ended.ok());
  EXPECT_NE(ended->find("\"started\":\"2024-03-01T10:00:00.5-03:00\""), std::string::npos) << *ended;
  EXPECT_NE(ended->find("\"ended\":\"2024-03-01T10:00:01.5-03:00\""), std::string::npos) << *ended;
  EXPECT_NE(ended->find("\"return_code\":1,"), std::string::npos);
  EXPECT_NE(ended->find("\"upload\":false"), std::string::npos);
  hostName = saved_host;
}

}  // namespace
}  // namespace qor
