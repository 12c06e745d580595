// Jobs moving real files through a real sshd: uploads with backup and
// pruning, downloads with line-end conversion and removal, filters,
// listings, test runs and given transfers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <set>

#include "engine_fixture.h"
#include "transfer/listing.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::SshdPeer;
using testing::WriteFile;

std::vector<std::shared_ptr<Transfer>> TransfersOf(Job& job) { return job.Transfers(); }

struct Outcome {
  int status;
  std::string messages;  // every message, one per line
};

Outcome OutcomeOf(Transfer& t) {
  Transfer::State state = t.Snapshot();
  Outcome o{state.Status, ""};
  for (const auto& m : state.Messages) o.messages += m.Message + "\n";
  return o;
}

class EngineTransferTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartSshd());
    remote_ = sshd_->root();
    StartEngine(2);
  }

  std::shared_ptr<qor::Mailbox> NewMailbox(int64_t sessions = 2) {
    return KeyMailbox("MB", sshd_->port(), sshd_->user(), sessions);
  }

  std::string remote_;  // the server's folder for this test (absolute)
};

void SetModified(const std::string& path, Time t) {
  struct timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(EngineTransferTest, UploadWithBackupAndPruning) {
  auto mb = NewMailbox();
  std::filesystem::create_directories(app_.Join("out/sub"));
  std::filesystem::create_directories(app_.Join("bk"));
  std::filesystem::create_directories(remote_ + "/in");
  WriteFile(app_.Join("out/a.txt"), "alpha");
  WriteFile(app_.Join("out/b.txt"), "");
  WriteFile(app_.Join("bk/old.txt"), "old");
  WriteFile(app_.Join("bk/recent.txt"), "recent");
  SetModified(app_.Join("bk/old.txt"), Now().Add(-Days(3)));
  auto f = AddSend(*mb, "$Path/out", remote_ + "/in", "$Path/bk");
  // The folder's command records its arguments, one line per transfer.
  const std::string args = app_.Join("args.txt");
  {
    auto records = WriteRecords();
    f->RemoveBackupAfter = 2;
    // One write per line: the two agents' commands append at the same time.
    f->RunSync = "/bin/sh -c 'echo \"$1|$2|$3|\" >> " + args + "' sh $Status $Mode \"$Local\"";
  }

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(ReadFile(remote_ + "/in/a.txt"), "alpha");
  EXPECT_TRUE(Exists(remote_ + "/in/b.txt"));
  EXPECT_FALSE(Exists(remote_ + "/in/sub"));  // sub-folders are not entered
  EXPECT_FALSE(Exists(app_.Join("out/a.txt")));
  EXPECT_EQ(ReadFile(app_.Join("bk/a.txt")), "alpha");
  EXPECT_TRUE(Exists(app_.Join("bk/b.txt")));
  EXPECT_TRUE(Exists(app_.Join("bk/recent.txt")));
  // Written 3 days ago but in the backup folder only since today: its time
  // there has not run out.
  EXPECT_TRUE(Exists(app_.Join("bk/old.txt")));

  auto transfers = TransfersOf(*job);
  ASSERT_EQ(transfers.size(), 2u);
  const std::string recorded = ReadFile(args);
  for (auto& t : transfers) {
    EXPECT_EQ(t->Mode, ModeUploadWithBackup);
    Outcome o = OutcomeOf(*t);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.messages.rfind("File {" + t->Local + "} moved successfully to backup folder\nRunning synchronous command {", 0), 0u) << o.messages;
    EXPECT_NE(o.messages.find("Synchronous command completed with exit code: 0\n"), std::string::npos);
    EXPECT_NE(recorded.find("0|upload with backup|" + t->Local + "|\n"), std::string::npos) << recorded;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("] [MB] <DIR>  sub"), std::string::npos);
  EXPECT_NE(log.find("] [MB] Found {2} files and {1} folders in {" + app_.Join("out") + "}"), std::string::npos);
  EXPECT_NE(log.find("] [MB] File {" + app_.Join("out/b.txt") + "} sent successfully, bytes 0"),
            std::string::npos);
  // The run was saved, with its last connection.
  EXPECT_NE(ReadFile(configPath).find("\"last_connection\""), std::string::npos);
}

// A process number is in "config.json" before any transfer uses it, so no
// later run hands it out again whatever ends this one; where it cannot be
// saved the job moves nothing.
TEST_F(EngineTransferTest, ProcessNumberIsSavedBeforeUse) {
  auto mb = NewMailbox();
  std::filesystem::create_directories(app_.Join("out"));
  std::filesystem::create_directories(remote_ + "/in");
  WriteFile(app_.Join("out/a.txt"), "alpha");
  auto f = AddSend(*mb, "$Path/out", remote_ + "/in");
  {
    // The command sees the file as it is while the job runs.
    auto records = WriteRecords();
    f->RunSync = "/bin/cp " + configPath + " " + app_.Join("seen.json");
  }

  auto job = RunMailbox(mb);

  ASSERT_EQ(job->Result(), 0) << job->ResultMessage();
  auto transfers = TransfersOf(*job);
  ASSERT_EQ(transfers.size(), 1u);
  const std::string seen = ReadFile(app_.Join("seen.json"));
  EXPECT_NE(seen.find("\"transfer_sequence\": " + std::to_string(transfers[0]->ProcessID) + ","),
            std::string::npos)
      << seen;

  testing::TempDir elsewhere;
  const std::string saved_path = configPath;
  configPath = elsewhere.Join("config.json");  // a folder this process does not own
  WriteFile(app_.Join("out/b.txt"), "beta");
  job = RunMailbox(mb);
  configPath = saved_path;

  EXPECT_EQ(job->Result(), 1);
  const std::string message = job->ResultMessage();
  EXPECT_EQ(message.rfind("Mailbox {MB}: unable to save the process number. Error: unable to save {", 0), 0u)
      << message;
  EXPECT_FALSE(Exists(remote_ + "/in/b.txt"));
  EXPECT_TRUE(Exists(app_.Join("out/b.txt")));
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(EngineTransferTest, DownloadLineEnds) {
  // A CR LF pair straddles the 32 KiB boundary of the server's reads; the
  // body makes the file several times the agent's buffer, so its pieces
  // reach the file through the writing thread, in order.
  const std::string head(32767, 'a');
  const size_t lines = (3 << 20) / 5;
  const std::string content = head + "\r\nb\rc\n\n" + Repeat("x\r\ny\n", lines) + "last";
  struct Case {
    std::string end_line, want;
  };
  // A CR without its LF is no line end: it stays.
  const std::string windows = head + "\r\nb\rc\r\n\r\n" + Repeat("x\r\ny\r\n", lines) + "last";
  const Case cases[] = {
      {"windows", windows},
      {"WINDOWS", windows},
      {"linux", head + "\nb\rc\n\n" + Repeat("x\ny\n", lines) + "last"},
      {"", content},
      {"Binary", content},
  };
  auto mb = NewMailbox();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string dir = "/r" + std::to_string(i);
    std::filesystem::create_directories(remote_ + dir);
    WriteFile(remote_ + dir + "/f.txt", content);
    auto f = AddReceive(*mb, "$Path/in" + std::to_string(i), remote_ + dir);
    auto records = WriteRecords();
    f->EndLine = cases[i].end_line;
  }
  auto job = RunMailbox(mb);
  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(ReadFile(app_.Join("in" + std::to_string(i) + "/f.txt")) == cases[i].want)
        << cases[i].end_line;
    EXPECT_TRUE(Exists(remote_ + "/r" + std::to_string(i) + "/f.txt"));  // a plain download keeps it
  }
  // The byte count is of what the server sent, before conversion.
  EXPECT_EQ(Count(Log(), "received successfully, bytes " + std::to_string(content.size())),
            static_cast<int64_t>(std::size(cases)));
}

// A local write that fails part-way through a large download fails the
// transfer with the system's text; the server's file stays.
TEST_F(EngineTransferTest, LocalWriteFailure) {
  auto mb = NewMailbox();
  std::filesystem::create_directories(remote_ + "/out");
  WriteFile(remote_ + "/out/big.bin", std::string(5 << 20, 'z'));
  AddReceive(*mb, "$Path/recv", remote_ + "/out");
  // Files of this process may not grow past 2 MiB for the run (the servers
  // are other processes); a longer write fails with EFBIG, not a signal.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 2 << 20;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto job = RunMailbox(mb);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(job->Result(), 1);
  auto transfers = TransfersOf(*job);
  ASSERT_EQ(transfers.size(), 1u);
  Outcome o = OutcomeOf(*transfers[0]);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.messages, "Unable to receive file {" + remote_ + "/out/big.bin}. Error: " +
                            std::strerror(EFBIG) + "\n");
  EXPECT_FALSE(Exists(app_.Join("recv/big.bin")));
  EXPECT_EQ(std::filesystem::file_size(remote_ + "/out/big.bin"), 5u << 20);
  EXPECT_TRUE(std::filesystem::is_empty(app_.Join("Temp")));
}

TEST_F(EngineTransferTest, DownloadAndDelete) {
  auto mb = NewMailbox();
  std::filesystem::create_directories(remote_ + "/out");
  WriteFile(remote_ + "/out/x.bin", std::string("\0\1\2", 3));
  auto f = AddReceive(*mb, "$Path/recv", remote_ + "/out/");
  {
    auto records = WriteRecords();
    f->RemoveAfterCopy = true;
  }
  auto job = RunMailbox(mb);
  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(ReadFile(app_.Join("recv/x.bin")), std::string("\0\1\2", 3));
  EXPECT_FALSE(Exists(remote_ + "/out/x.bin"));
  auto transfers = TransfersOf(*job);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0]->Remote, remote_ + "/out/x.bin");
  EXPECT_EQ(transfers[0]->Local, app_.Join("recv/x.bin"));
  EXPECT_EQ(transfers[0]->Mode, ModeDownloadAndDelete);
  EXPECT_EQ(OutcomeOf(*transfers[0]).messages, "File {" + remote_ + "/out/x.bin} removed successfully\n");
  // Nothing is left behind in the temporary folder after a good download.
  EXPECT_TRUE(std::filesystem::is_empty(app_.Join("Temp")));
}

// Patterns pick the files of a send folder; a receive folder with its
// listing switched off still queues every file, logging only the summary.
TEST_F(EngineTransferTest, FiltersAndDisabledListing) {
  auto mb = NewMailbox();
  std::filesystem::create_directories(app_.Join("out"));
  std::filesystem::create_directories(remote_ + "/in");
  std::filesystem::create_directories(remote_ + "/quiet");
  for (const char* n : {"in_a.csv", "b.txt", "c.doc"}) WriteFile(app_.Join("out/") + n, n);
  for (const char* n : {"q1", "q2", "q3"}) WriteFile(remote_ + "/quiet/" + n, n);
  auto send = AddSend(*mb, "$Path/out", remote_ + "/in");
  auto quiet = AddReceive(*mb, "$Path/q", remote_ + "/quiet");
  {
    auto records = WriteRecords();
    send->Regex = {"^in_", "\\.txt$"};
    quiet->DisabledListing = true;
  }
  auto job = RunMailbox(mb);
  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_TRUE(Exists(remote_ + "/in/in_a.csv"));
  EXPECT_TRUE(Exists(remote_ + "/in/b.txt"));
  EXPECT_FALSE(Exists(remote_ + "/in/c.doc"));
  EXPECT_TRUE(Exists(app_.Join("out/c.doc")));
  for (const char* n : {"q1", "q2", "q3"}) EXPECT_EQ(ReadFile(app_.Join("q/") + n), n);

  const std::string log = Log();
  EXPECT_NE(log.find("] [MB] RegexMatch    <FILE> "), std::string::npos);
  EXPECT_NE(log.find(" b.txt\n"), std::string::npos);
  EXPECT_NE(log.find("] [MB] RegexNotMatch <FILE> "), std::string::npos);
  EXPECT_NE(log.find("] [MB] Found {3} files and {0} folders in {" + app_.Join("out") + "}, {2} files match to regex"),
            std::string::npos);
  EXPECT_NE(log.find("] [MB] Listing files from remote folder {" + remote_ + "/quiet}..."), std::string::npos);
  EXPECT_NE(log.find("] [MB] Found {3} files and {0} folders in {" + remote_ + "/quiet}"), std::string::npos);
  EXPECT_EQ(log.find(" q1\n"), std::string::npos);  // no per-file line

  // Numbers are unique within the job, shared by both listers.
  std::set<int64_t> ids;
  for (auto& t : TransfersOf(*job)) ids.insert(t->TransferID);
  EXPECT_EQ(ids, (std::set<int64_t>{1, 2, 3, 4, 5}));
}

// A stored pattern that does not compile fails its own folder, before
// anything is listed; the mailbox's other folders still run.
TEST_F(EngineTransferTest, InvalidPatternFailsOnlyItsFolder) {
  auto mb = NewMailbox();
  for (const char* folder : {"out", "more"}) {
    std::filesystem::create_directories(app_.Join(folder));
    WriteFile(app_.Join(folder) + "/abc", folder);
  }
  auto send = AddSend(*mb, "$Path/out", remote_);
  AddSend(*mb, "$Path/more", remote_);
  {
    auto records = WriteRecords();
    send->Regex = {"^x", "["};
  }
  auto job = RunMailbox(mb);
  const std::string refused =
      "Mailbox {MB}: send folder {$Path/out} is passed by: its regex pattern {[} is invalid. Error: missing ]: [";
  EXPECT_EQ(job->Result(), 1);
  EXPECT_EQ(job->ResultMessage(), refused);
  EXPECT_NE(Log().find("\tError\t" + refused + "\n"), std::string::npos) << Log();
  ASSERT_EQ(TransfersOf(*job).size(), 1u);
  EXPECT_EQ(TransfersOf(*job)[0]->Local, app_.Join("more/abc"));
  EXPECT_EQ(ReadFile(remote_ + "/abc"), "more");
  EXPECT_TRUE(Exists(app_.Join("out/abc")));

  // Switched off, the folder is not listed and its patterns fail nothing.
  {
    auto records = WriteRecords();
    send->Disabled = true;
  }
  job = RunMailbox(mb);
  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
}

// Given transfers (as a batch file makes them): "upload and delete" removes
// the local file once the upload is confirmed; in a test job nothing moves.
TEST_F(EngineTransferTest, GivenTransfers) {
  auto mb = NewMailbox();
  AddSend(*mb, "$Path/unused", remote_);  // a mailbox runs only with a folder
  WriteFile(app_.Join("p.txt"), "payload");
  for (bool test : {true, false}) {
    SCOPED_TRACE(test);
    auto t = std::make_shared<Transfer>();
    t->Mailbox = mb;
    t->Local = app_.Join("p.txt");
    t->Remote = remote_ + "/p.txt";
    t->Mode = ModeUploadAndDelete;
    auto job = std::make_shared<Job>();
    job->mailbox = mb;
    job->manual = true;
    job->test = test;
    job->AddTransfer(t);
    Run(job);
    EXPECT_EQ(t->ProcessID > 0, true);
    EXPECT_EQ(t->TransferID, 1);
    if (test) {
      EXPECT_TRUE(Exists(app_.Join("p.txt")));
      EXPECT_FALSE(Exists(remote_ + "/p.txt"));
      EXPECT_NE(Log().find("-1] [MB] Will be transfered with test mode off... upload and delete of '" +
                           app_.Join("p.txt") + "' to '" + remote_ + "/p.txt'\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(job->Result(), 0);
      EXPECT_EQ(ReadFile(remote_ + "/p.txt"), "payload");
      EXPECT_FALSE(Exists(app_.Join("p.txt")));
      EXPECT_EQ(OutcomeOf(*t).messages, "File {" + app_.Join("p.txt") + "} removed successfully\n");
    }
  }
}

}  // namespace
}  // namespace qor
