#include "transfer/commands.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "core/config.h"
#include "core/format.h"
#include "core/logger.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Words = std::vector<std::string>;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(TokensTest, Table) {
  struct Case {
    std::string_view line;
    Words want;
  } cases[] = {
      {"", {}},
      {" \t \t", {}},                              // blanks and tabs only: no word
      {"cmd a b", {"cmd", "a", "b"}},
      {"a  'b c' x", {"a", "b c", "x"}},           // quotes group, runs of blanks make nothing
      {"a\t\"b\tc\"", {"a", "b\tc"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},  // the other quote is ordinary inside
      {"x''y", {"x", "y"}},                        // the closing quote ends the word
      {"''", {""}},                                // an empty quoted word is kept
      {"a \"\" b", {"a", "", "b"}},
      {"--opt='a b'c", {"--opt=a b", "c"}},        // text before a quote stays in the word
      {"cmd 'abc", {"cmd", "abc"}},                // never closed: the rest of the line
      {"'abc", {"abc"}},
      {"cmd '", {"cmd"}},
      {"'a b", {"a b"}},
      {"a\\ b c\\'d", {"a\\", "b", "c\\d"}},       // a backslash is ordinary, and no escape
      {"caf\xC3\xA9 \xE2\x82\xAC", {"caf\xC3\xA9", "\xE2\x82\xAC"}},  // UTF-8 kept
      {"a\xFF" "b \xC3", {"a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD"}},     // invalid bytes become U+FFFD
      {"\xE2\x82 \xED\xA0\x80", {"\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.line), c.want) << c.line;
}

CommandValues SampleValues() {
  Zone zone = Zone::Fixed("BRT", -3 * 3600);
  CommandValues v;
  v.Path = "/opt/qor";
  v.Local = "/data/in box/$Mode $Path.txt";  // placeholder texts inside a value stay
  v.Remote = "/out/it's \"q\".txt";
  v.Process = 7;
  v.TransferID = 2;
  v.Mode = "upload with backup";
  v.Mailbox = "box";
  v.User = "user1";
  v.Started = Time::Date(2024, 1, 31, 8, 15, 2, 500000000, zone);
  v.Ended = Time::Date(2024, 1, 31, 8, 16, 0, 0, zone);
  // ChangedTime never set: the zero time.
  v.Status = 1;
  v.Size = 123456789012;
  return v;
}

TEST(ParseCommandsTest, EveryPlaceholderInOnePass) {
  CommandValues v = SampleValues();
  EXPECT_EQ(ParseCommands("$Path|$Local|$Remote|$Process|$TransferID|$Mode|$Mailbox|$User", v),
            "/opt/qor|/data/in box/$Mode $Path.txt|/out/it's \"q\".txt|7|2|upload with backup|box|user1");
  EXPECT_EQ(ParseCommands("$Started|$Ended|$ChangedTime|$Status|$Size", v),
            "31/01/2024 08:15:02|31/01/2024 08:16:00|01/01/0001 00:00:00|1|123456789012");
  struct Case {
    std::string_view line, want;
  } cases[] = {
      {"plain line", "plain line"},
      {"$$Mode$", "$upload with backup$"},
      {"$mode $Unknown $ $Sizes", "$mode $Unknown $ 123456789012s"},  // exact case, longest is not sought
      {"$Mailbox$User", "boxuser1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseCommands(c.line, v), c.want) << c.line;
}

TEST(ParseCommandsTest, ValuesStayInTheirWord) {
  CommandValues v = SampleValues();
  EXPECT_THAT(CommandWords("cp $Local '$Remote' x$Started \"$Mailbox $User\"", v),
              ElementsAre("cp", "/data/in box/$Mode $Path.txt", "/out/it's \"q\".txt",
                          "x31/01/2024 08:15:02", "box user1"));
  v.Local = "";
  EXPECT_THAT(CommandWords("rm -f $Local", v), ElementsAre("rm", "-f", ""));
}

TEST(ParseCommandsTest, ValuesOfATransfer) {
  Zone zone = Zone::Fixed("BRT", -3 * 3600);
  FakeClock clock(Time::Date(2024, 1, 31, 8, 15, 2, 0, zone));
  Clock* previous = SetClock(&clock);
  testing::ScopedAppPath app_path("/opt/qor");
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->Name = "box";
  mailbox->User = "user1";
  Transfer t;
  t.ProcessID = 7;
  t.TransferID = 2;
  t.Mailbox = mailbox;
  t.Local = "/l/f.txt";
  t.Remote = "/r/f.txt";
  t.Mode = TransferMode{9};
  t.Size = 42;
  t.ModTime = Time::Date(2023, 12, 24, 23, 59, 58, 0, zone);
  t.Start();
  clock.Advance(Seconds(61));
  t.End("", 1);
  EXPECT_EQ(ParseCommands("$Path $Local $Remote $Process $TransferID $Mode $Mailbox $User", t),
            "/opt/qor /l/f.txt /r/f.txt 7 2 unknow box user1");
  EXPECT_EQ(ParseCommands("$Started|$Ended|$ChangedTime|$Status|$Size", t),
            "31/01/2024 08:15:02|31/01/2024 08:16:03|24/12/2023 23:59:58|1|42");
  SetClock(previous);
}

// Runs the post-transfer commands of a transfer against scripts that write
// their arguments into files.
class RunCommandsTest : public ::testing::Test {
 protected:
  RunCommandsTest() {
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->Name = "box";
    mailbox->User = "user1";
    t_.ProcessID = 7;
    t_.TransferID = 2;
    t_.Mailbox = mailbox;
    t_.Local = dir_.Join("in box/$Mode file.txt");  // a placeholder text inside a value
    t_.Remote = "/out/it's \"q\".txt";
    t_.Mode = ModeUploadWithBackup;
    t_.Start();
    t_.End("upload failed", 1);
    started_ = t_.Started().Format(kDateTimeLayout);
    args_ = Script("args.sh", 0);
    fail_ = Script("fail.sh", 3);
  }

  // A script that writes its arguments after the first, one per line, into
  // the file named by the first, then exits with code.
  std::string Script(const std::string& name, int code) {
    std::string path = dir_.Join(name);
    WriteFile(path, Format("#!/bin/sh\nout=$1\nshift\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > \"$out\"\n"
                           "exit %d\n",
                           code));
    chmod(path.c_str(), 0755);
    return path;
  }

  // Runs the transfer's commands with standard output captured; returns the
  // log text. messages_ gets what the commands added to the transfer.
  std::string Run(const std::string& async_line, const std::string& sync_line) {
    t_.RunAsync = async_line;
    t_.RunSync = sync_line;
    size_t before = t_.Messages().size();
    ::testing::internal::CaptureStdout();
    RunTransferCommands(t_);
    std::string log = ::testing::internal::GetCapturedStdout();
    std::vector<TransferMessage> all = t_.Messages();
    messages_.clear();
    for (size_t i = before; i < all.size(); ++i) messages_.push_back(all[i].Message);
    EXPECT_EQ(t_.Status(), 1);  // the commands never change it
    return log;
  }

  TempDir dir_;
  Transfer t_;
  std::string started_;
  std::string args_, fail_;
  Words messages_;
};

TEST_F(RunCommandsTest, SyncCommandGetsOneArgumentPerWord) {
  std::string out = dir_.Join("out");
  std::string line = args_ + " " + out + " $Local '$Mode' $Status $Started";
  int64_t errors = logger.TotalError();
  std::string log = Run("", line);
  // The value with blanks, the time included, stays one argument, and the
  // "$Mode" inside the local path is not replaced again.
  EXPECT_EQ(ReadFile(out), t_.Local + "\nupload with backup\n1\n" + started_ + "\n");
  std::string shown = args_ + " " + out + " " + t_.Local + " 'upload with backup' 1 " + started_;
  EXPECT_THAT(messages_, ElementsAre("Running synchronous command {" + shown + "}",
                                     "Synchronous command completed with exit code: 0"));
  EXPECT_THAT(log, HasSubstr("[7-2] [box] Running synchronous command {" + shown + "}...\n"));
  EXPECT_THAT(log, HasSubstr("[7-2] [box] Synchronous command completed with exit code: 0\n"));
  EXPECT_EQ(logger.TotalError(), errors);
}

TEST_F(RunCommandsTest, NonZeroExitIsAWarning) {
  int64_t errors = logger.TotalError();
  std::string log = Run("", fail_ + " " + dir_.Join("out"));
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1], "Synchronous command ended with error: exit status 3");
  EXPECT_THAT(log, HasSubstr("[7-2] [box] Synchronous command ended with error: exit status 3\n"));
  EXPECT_EQ(logger.TotalError(), errors);  // warnings do not count
}

TEST_F(RunCommandsTest, MissingProgramsAreWarningsAndSyncStillRuns) {
  std::string out = dir_.Join("out");
  int64_t errors = logger.TotalError();
  std::string log = Run("qor-no-such-program $Local", args_ + " " + out + " ran");
  EXPECT_EQ(ReadFile(out), "ran\n");
  ASSERT_EQ(messages_.size(), 4u);
  EXPECT_EQ(messages_[0], "Running asynchronous command {qor-no-such-program " + t_.Local + "}");
  EXPECT_EQ(messages_[1],
            "Asynchronous command error: unable to start {qor-no-such-program}: No such file or directory");
  EXPECT_EQ(messages_[3], "Synchronous command completed with exit code: 0");
  EXPECT_THAT(log, HasSubstr("[7-2] [box] " + messages_[1] + "\n"));

  Run("", dir_.Join("missing") + " x");
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[1], "Synchronous command ended with error: unable to start {" + dir_.Join("missing") +
                              "}: No such file or directory");

  // A line of blanks has no program to start.
  Run(" ", "\t");
  EXPECT_THAT(messages_, ElementsAre("Running asynchronous command { }",
                                     "Asynchronous command error: no program to start",
                                     "Running synchronous command {\t}",
                                     "Synchronous command ended with error: no program to start"));
  EXPECT_EQ(logger.TotalError(), errors);
}

TEST_F(RunCommandsTest, AsyncCommandRunsOnItsOwn) {
  std::string out = dir_.Join("async-out");
  Run(args_ + " " + out + " $Remote", "");
  EXPECT_THAT(messages_, ElementsAre("Running asynchronous command {" + args_ + " " + out + " " +
                                     t_.Remote + "}"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !ReadFile(out).empty(); })) << "the command did not run";
  EXPECT_EQ(ReadFile(out), t_.Remote + "\n");
}

// A synchronous command that runs long is waited for, and said to be
// still running once.
TEST_F(RunCommandsTest, LongSyncCommandIsWarnedAboutOnce) {
  SetSyncCommandWarningForTesting(std::chrono::milliseconds(100));
  const int64_t errors = logger.TotalError();
  const std::string log = Run("", "sleep 1");
  SetSyncCommandWarningForTesting(kSyncCommandWarning);
  EXPECT_THAT(messages_, ElementsAre("Running synchronous command {sleep 1}",
                                     "Synchronous command {sleep 1} is still running after 100 ms",
                                     "Synchronous command completed with exit code: 0"));
  EXPECT_THAT(log, HasSubstr("\tWarning\t[7-2] [box] Synchronous command {sleep 1} is still running after 100 ms\n"));
  EXPECT_EQ(logger.TotalError(), errors);
}

TEST_F(RunCommandsTest, NothingConfiguredRecordsNothing) {
  std::string log = Run("", "");
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace qor
