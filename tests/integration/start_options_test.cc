// The start command's refusals and the choices it makes before any job
// runs: each refusal ends with status 1 before a job is queued, so no file
// moves and "config.json" stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/batch.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunQor;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

// "A" would upload out/a.txt to a server that does not listen; "Off" is
// disabled.
const char* const kConfig = R"({
  "managers": 1,
  "transfer_agents": 1,
  "mailboxes": {
    "A": {
      "address": "127.0.0.1",
      "port": 1,
      "user": "u",
      "password_authentication": true,
      "sessions": 1,
      "protocol": "SFTP",
      "send_folders": [{"local": "$Path/out", "remote": "/in"}]
    },
    "Off": {
      "address": "127.0.0.1",
      "port": 1,
      "user": "u",
      "disabled": true,
      "send_folders": [{"local": "$Path/out", "remote": "/in"}]
    }
  }
}
)";

class StartOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(app_.Join("config.json"), kConfig);
    std::filesystem::create_directory(app_.Join("out"));
    WriteFile(app_.Join("out/a.txt"), "payload");
  }

  // The text of every log file (one per day).
  std::string Logs() {
    std::string all;
    if (!Exists(app_.Join("Logs"))) return all;
    for (const auto& e : std::filesystem::directory_iterator(app_.Join("Logs"))) all += ReadFile(e.path());
    return all;
  }

  TempDir app_;
};

TEST_F(StartOptionsTest, RefusalsQueueNothing) {
  std::string long_line = "A put /l/" + std::string(kMaxBatchLine, 'x') + " /r\n";
  WriteFile(app_.Join("bad.txt"), "A put $Path/out/a.txt /in/a.txt\nA send x y\n");
  WriteFile(app_.Join("long.txt"), "A put $Path/out/a.txt /in/a.txt\n" + long_line);
  struct Case {
    std::vector<std::string> args;
    std::string out;  // a line of standard output
    bool logged;      // the line is an error line of the log as well
  };
  const Case cases[] = {
      {{"-batch", ""}, "Batch file not provided\n", false},
      {{"-batch=", "-mailbox", "A"}, "Batch file not provided\n", false},
      {{"-mailbox", "A;B"}, "Mailbox {B} not found\n", true},
      {{"-mailbox", "A;"}, "Mailbox {} not found\n", true},
      {{"-mailbox", "a"}, "Mailbox {a} not found\n", true},  // names are case-sensitive
      {{"-mailbox", "A;B", "-daemon"}, "Mailbox {B} not found\n", true},
      {{"-batch", app_.Join("none.txt")},
       "unable to load batch file {" + app_.Join("none.txt") + "}. Error: open " + app_.Join("none.txt") +
           ": No such file or directory\n",
       false},
      // The good first line does not run either.
      {{"-batch", app_.Join("bad.txt"), "-daemon"}, "line 2: invalid operation {send}\n", false},
      {{"-batch", app_.Join("long.txt")},
       "unable to load batch file {" + app_.Join("long.txt") + "}. Error: line 2 is longer than 65536 bytes\n",
       false},
  };
  const std::string config_before = ReadFile(app_.Join("config.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = RunQor(app_.path(), [&] {
      std::vector<std::string> args = {"start"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    }());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.logged) {
      EXPECT_NE(Logs().find("\tError\t" + c.out), std::string::npos) << Logs();
    }
    EXPECT_TRUE(Exists(app_.Join("out/a.txt")));
    EXPECT_EQ(ReadFile(app_.Join("config.json")), config_before);
  }
}

// Blanks around a name are trimmed; a mailbox that cannot run is skipped
// with a warning, which leaves the status alone; a batch file with only
// comments queues nothing.
TEST_F(StartOptionsTest, NothingToRunEndsAtOnce) {
  WriteFile(app_.Join("comments.txt"), "# nothing\n\n");
  const std::vector<std::vector<std::string>> runs = {
      {"start", "-mailbox", "  Off\t"},
      {"start", "-batch", app_.Join("comments.txt"), "-mailbox", "A"},
  };
  for (const auto& args : runs) {
    RunResult r = RunQor(app_.path(), args);
    EXPECT_EQ(r.status, 0) << args[2] << ": " << r.out;
    EXPECT_TRUE(Exists(app_.Join("out/a.txt")));
  }
  EXPECT_NE(Logs().find("\tWarning\tMailbox {Off} is not able for execution\n"), std::string::npos) << Logs();
}

}  // namespace
}  // namespace qor
