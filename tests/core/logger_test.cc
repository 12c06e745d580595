#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/file_system.h"
#include "core/timeutil.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::WriteFile;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetClock(&clock_); }
  void TearDown() override { SetClock(previous_); }

  // Sets path's modification time to the clock's time minus age.
  void Age(const std::string& path, Duration age) {
    const Time t = clock_.Now().Add(-age);
    struct timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  std::string File(const std::string& date) { return dir_.Join("log." + date + ".txt"); }

  FakeClock clock_{Time::Date(2024, 1, 31, 8, 15, 2, 0, Zone::Local())};
  Clock* previous_ = nullptr;
  testing::TempDir dir_;
  Logger log_;
};

TEST_F(LoggerTest, DailyFileAndDayChange) {
  log_.Install(dir_.path(), 0);
  ::testing::internal::CaptureStdout();
  log_.LogInfo("x");
  log_.LogWarningf("%d of %s", 2, "y");
  clock_.Set(Time::Date(2024, 2, 1, 0, 0, 1, 0, Zone::Local()));
  log_.LogErrorf("multi\nline");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string first = "31/01/2024 08:15:02\tInfo\tx\n31/01/2024 08:15:02\tWarning\t2 of y\n";
  const std::string second = "01/02/2024 00:00:01\tError\tmulti\\nline\n";
  EXPECT_EQ(ReadFile(File("20240131")), first);
  EXPECT_EQ(ReadFile(File("20240201")), second);
  EXPECT_EQ(out, first + second);
  EXPECT_EQ(log_.TotalError(), 1);

  struct stat st;
  ASSERT_EQ(stat(File("20240131").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
}

TEST_F(LoggerTest, RetentionRemovesOnlyOldLogFiles) {
  const std::string old_log = File("20231231");
  const std::string recent_log = File("20240102");
  const std::string notes = dir_.Join("notes.txt");
  const std::string folder = dir_.Join("log.20230101.txt");  // a folder named like a log
  WriteFile(old_log, "");
  WriteFile(recent_log, "");
  WriteFile(notes, "");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.Join("sub").c_str(), 0755), 0);
  Age(old_log, Days(31));
  Age(recent_log, Days(29));
  for (const auto& p : {notes, folder, dir_.Join("sub")}) Age(p, Days(400));

  log_.Install(dir_.path(), 30);
  ::testing::internal::CaptureStdout();
  log_.LogInfo("opens the file and prunes");
  EXPECT_FALSE(Exists(old_log));
  EXPECT_TRUE(Exists(recent_log));
  EXPECT_TRUE(Exists(notes));
  EXPECT_TRUE(Exists(folder));
  EXPECT_TRUE(Exists(dir_.Join("sub")));

  // Pruning runs when a daily file is opened, not for every line.
  clock_.Advance(Hours(12));
  log_.LogInfo("same day");
  EXPECT_TRUE(Exists(recent_log));
  clock_.Advance(Days(1));
  log_.LogInfo("next day");
  EXPECT_FALSE(Exists(recent_log));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log_.TotalError(), 0);
}

TEST_F(LoggerTest, NoRetentionWithKeepZero) {
  WriteFile(File("20200101"), "");
  Age(File("20200101"), Days(1000));
  log_.Install(dir_.path(), 0);
  ::testing::internal::CaptureStdout();
  log_.LogInfo("x");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Exists(File("20200101")));
}

TEST_F(LoggerTest, ConsoleMessagesAndErrorCount) {
  log_.Install(dir_.path(), 0);
  ::testing::internal::CaptureStdout();
  log_.Printf("%d files", 3);
  log_.Print("plain");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "3 files\nplain\n");
  EXPECT_FALSE(Exists(File("20240131")));

  ::testing::internal::CaptureStdout();
  log_.LogErrorf("a %s", "b");
  log_.LogError("c");
  log_.LogInfo("d");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log_.TotalError(), 2);
}

// A logs volume that has run out of room: writes fail while full is set.
class FullVolume : public FileSystem {
 public:
  Status Write(int fd, std::string_view data, std::string_view context) override {
    if (full) return PosixError(std::string(context), ENOSPC);
    return FileSystem::Write(fd, data, context);
  }
  bool full = false;
};

// The console gets every line whatever happens to the file; the failure is
// said once (and counted), every line tries the file again, and once a
// write works the next failure is said again.
TEST_F(LoggerTest, LinesTheFileCannotTakeStillReachTheConsole) {
  FullVolume volume;
  ScopedFileSystem installed(volume);
  log_.Install(dir_.path(), 0);
  ::testing::internal::CaptureStdout();
  log_.LogInfo("a");
  volume.full = true;
  log_.LogInfo("b");
  log_.LogWarning("c");
  volume.full = false;
  log_.LogInfo("d");
  volume.full = true;
  log_.LogInfo("e");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string at = "31/01/2024 08:15:02\t";
  const std::string failed = at + "Error\tUnable to write log file {" + File("20240131") +
                             "}, lines are shown here only. Error: No space left on device\n";
  EXPECT_EQ(out, at + "Info\ta\n" + at + "Info\tb\n" + failed + at + "Warning\tc\n" + at + "Info\td\n" + at +
                     "Info\te\n" + failed);
  EXPECT_EQ(ReadFile(File("20240131")), at + "Info\ta\n" + at + "Info\td\n");
  EXPECT_EQ(log_.TotalError(), 2);
}

// What would repeat at every job is written once per daily file: once per
// run, and again in the next day's file of a service.
TEST_F(LoggerTest, OnceLinesOncePerDailyFile) {
  log_.Install(dir_.path(), 0);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    log_.LogInfoOnce("missing", "file missing");
    log_.LogWarningOnce("key\nM1", "key of M1 unchecked");
    log_.LogWarningOnce("key\nM2", "key of M2 unchecked");
  }
  clock_.Set(Time::Date(2024, 2, 1, 0, 0, 1, 0, Zone::Local()));
  log_.LogInfoOnce("missing", "file missing");
  log_.LogInfoOnce("missing", "file missing");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(File("20240131")), "31/01/2024 08:15:02\tInfo\tfile missing\n"
                                        "31/01/2024 08:15:02\tWarning\tkey of M1 unchecked\n"
                                        "31/01/2024 08:15:02\tWarning\tkey of M2 unchecked\n");
  EXPECT_EQ(ReadFile(File("20240201")), "01/02/2024 00:00:01\tInfo\tfile missing\n");
}

// Each run is a process of its own: a line logged once a day goes into the
// day's file once, whatever the number of runs, and each run still shows it
// on standard output. The same message at another level, or another
// message, is another line.
TEST_F(LoggerTest, OnceLinesOncePerDayAcrossRuns) {
  // An earlier run's line that the reading finds across the end of its
  // first 64 KiB.
  const std::string earlier = std::string(65510, 'f') + "\n31/01/2024 07:00:00\tWarning\tKey {/k} not found\n";
  WriteFile(File("20240131"), earlier);
  std::string shown;
  for (int run = 0; run < 3; ++run) {
    Logger log;
    log.Install(dir_.path(), 0);
    ::testing::internal::CaptureStdout();
    log.LogInfo("run " + std::to_string(run));
    log.LogWarningOnce("key", "Key {/k} not found");
    log.LogInfoOnce("missing", "Authorized keys file {/k} not found");
    log.LogWarningOnce("missing as warning", "Authorized keys file {/k} not found");
    log.LogInfoOnce("other", "Authorized keys file {/k} not found, again");
    shown = ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(ReadFile(File("20240131")), earlier +
                                        "31/01/2024 08:15:02\tInfo\trun 0\n"
                                        "31/01/2024 08:15:02\tInfo\tAuthorized keys file {/k} not found\n"
                                        "31/01/2024 08:15:02\tWarning\tAuthorized keys file {/k} not found\n"
                                        "31/01/2024 08:15:02\tInfo\tAuthorized keys file {/k} not found, again\n"
                                        "31/01/2024 08:15:02\tInfo\trun 1\n"
                                        "31/01/2024 08:15:02\tInfo\trun 2\n");
  EXPECT_EQ(shown, "31/01/2024 08:15:02\tInfo\trun 2\n"
                   "31/01/2024 08:15:02\tWarning\tKey {/k} not found\n"
                   "31/01/2024 08:15:02\tInfo\tAuthorized keys file {/k} not found\n"
                   "31/01/2024 08:15:02\tWarning\tAuthorized keys file {/k} not found\n"
                   "31/01/2024 08:15:02\tInfo\tAuthorized keys file {/k} not found, again\n");

  // A new day's file gets it again.
  clock_.Set(Time::Date(2024, 2, 1, 0, 0, 1, 0, Zone::Local()));
  Logger next_day;
  next_day.Install(dir_.path(), 0);
  ::testing::internal::CaptureStdout();
  next_day.LogInfoOnce("missing", "Authorized keys file {/k} not found");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(File("20240201")), "01/02/2024 00:00:01\tInfo\tAuthorized keys file {/k} not found\n");
}

TEST_F(LoggerTest, ClearRemovesLogFilesOnly) {
  WriteFile(File("20240101"), "old\n");
  WriteFile(File("20240115"), "old\n");
  WriteFile(dir_.Join("notes.txt"), "keep\n");
  ASSERT_EQ(mkdir(dir_.Join("sub").c_str(), 0755), 0);
  log_.Install(dir_.path(), 0);
  ::testing::internal::CaptureStdout();
  log_.LogInfo("before");
  ASSERT_TRUE(log_.Clear().ok());
  EXPECT_FALSE(Exists(File("20240101")));
  EXPECT_FALSE(Exists(File("20240115")));
  EXPECT_FALSE(Exists(File("20240131")));
  EXPECT_EQ(ReadFile(dir_.Join("notes.txt")), "keep\n");
  EXPECT_TRUE(Exists(dir_.Join("sub")));
  log_.LogInfo("after");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(File("20240131")), "31/01/2024 08:15:02\tInfo\tafter\n");

  Logger missing;
  missing.Install(dir_.Join("gone"), 0);
  EXPECT_EQ(missing.Clear().message(), "open " + dir_.Join("gone") + ": No such file or directory");
}

TEST_F(LoggerTest, RelativeFolderIsInsideTheApplicationFolder) {
  {
    testing::ScopedAppPath app_path(dir_.path());
    ASSERT_EQ(mkdir(dir_.Join("Logs").c_str(), 0755), 0);
    log_.Install("Logs", 0);
    ::testing::internal::CaptureStdout();
    log_.LogInfo("x");
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_TRUE(Exists(dir_.Join("Logs/log.20240131.txt")));
}

TEST_F(LoggerTest, FatalEndsTheProcess) {
  // Before the file logger is installed, Fatal still prints and exits.
  EXPECT_EXIT(log_.Fatalf("bye %d", 1), ::testing::ExitedWithCode(1), "");

  log_.Install(dir_.path(), 0);
  EXPECT_EXIT(log_.LogFatalf("fatal %s", "line"), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(File("20240131")), "31/01/2024 08:15:02\tError\tfatal line\n");
  EXPECT_EQ(log_.TotalError(), 0);

  Logger broken;
  broken.Install(dir_.Join("missing"), 0);
  EXPECT_EXIT(broken.LogInfo("x"), ::testing::ExitedWithCode(1), "");
}

// Another account that may write the logs folder puts a link under today's
// name, pointing at a file of root's: the file stays as it was and no line
// goes anywhere. A logs folder that another account could rename away is
// refused the same way.
TEST_F(LoggerTest, LinksOfAnotherAccountAreNotFollowed) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string logs = dir_.Join("Logs");
  ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(chown(logs.c_str(), nobody->uid, nobody->gid), 0);
  const std::string profile = dir_.Join("profile.sh");
  WriteFile(profile, "root's\n");
  ASSERT_TRUE(testing::RunAsNobody(
      [&] { return symlink(profile.c_str(), (logs + "/log.20240131.txt").c_str()) == 0; }));

  Logger linked;
  linked.Install(logs, 0);
  // The death tests' standard output goes to their standard error, where
  // the refusal can be matched.
  EXPECT_EXIT(((void)dup2(2, 1), linked.LogInfo("chosen by another account")), ::testing::ExitedWithCode(1),
              "Unable to create log file \\{log\\.20240131\\.txt\\}\\. Error: open .*: "
              "Too many levels of symbolic links");
  EXPECT_EQ(ReadFile(profile), "root's\n");

  const std::string open = dir_.Join("open");
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((open + "/Logs").c_str(), 0755), 0);
  Logger redirectable;
  redirectable.Install(open + "/Logs", 0);
  EXPECT_EXIT(((void)dup2(2, 1), redirectable.LogInfo("x")), ::testing::ExitedWithCode(1),
              "Error: folder \\{.*/open/Logs\\} is refused: every account may rename entries in");
  EXPECT_FALSE(Exists(open + "/Logs/log.20240131.txt"));
}

// Values put into a message (file names from a server, texts from a page)
// may hold control characters: each is written escaped, so every event is
// one line of three tab-separated fields.
TEST_F(LoggerTest, ControlCharactersAreEscaped) {
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      // A remote name made to look like a second, forged line.
      {"Remote file inj\n12\u221512\u22152026 00:00:00\tError\tFORGED line.txt",
       "Remote file inj\\n12\u221512\u22152026 00:00:00\\tError\\tFORGED line.txt"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {std::string("nul\0bell\a esc\x1b del\x7f unit\x1f", 25), "nul\\x00bell\\x07 esc\\x1B del\\x7F unit\\x1F"},
      // Bytes that are not UTF-8 (a Latin-1 server name, a cut sequence, an
      // overlong form) are escaped; well-formed UTF-8 around them stays.
      {"host caf\xe9 \xe2\x82 \xc0\xaf ok \u00e9", "host caf\\xE9 \\xE2\\x82 \\xC0\\xAF ok \u00e9"},
      // Printable text, UTF-8 and backslashes stay as they are.
      {"C:\\dir\\f\u00e9.txt 100%", "C:\\dir\\f\u00e9.txt 100%"},
  };
  log_.Install(dir_.path(), 0);
  std::string expected;
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    log_.LogWarning(c.message);
    expected += "31/01/2024 08:15:02\tWarning\t" + c.written + "\n";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(ReadFile(File("20240131")), expected);
}

}  // namespace
}  // namespace qor
