// A password given on standard input: it never stands on the command line,
// which every account of the machine can read, and it is the password that
// logs in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::ReadFile;
using testing::RunQor;
using testing::RunResult;
using testing::TempDir;
using testing::WriteFile;

TEST(SecretInputTest, MailboxPasswordFromStandardInputLogsIn) {
  TempDir peers;
  AsyncsshPeer server(peers.path(), AsyncsshMode::kSftp, "bob", "s3cret-from-input");
  ASSERT_TRUE(server.ok()) << server.error();
  std::filesystem::create_directories(server.root() + "/in");
  TempDir app;
  WriteFile(app.Join("config.json"), R"({"disable_autoupdate": true})");
  const std::string link = app.Join("qor");
  ASSERT_EQ(::symlink(QOR_BINARY, link.c_str()), 0);

  // The command waits on its input, which the test writes only once it has
  // read the command line; it reads it again until the command has ended.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string port = std::to_string(server.port());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::execl(link.c_str(), link.c_str(), "mailbox", "-name", "BANK", "-address", "127.0.0.1", "-port", port.c_str(),
            "-user", "bob", "-pwdauth", "-pwd", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(input[0]);
  const std::string cmdline_file = "/proc/" + std::to_string(pid) + "/cmdline";
  std::vector<std::string> seen;
  ASSERT_TRUE(testing::WaitUntil([&] {
    seen.push_back(ReadFile(cmdline_file));
    return seen.back().find("mailbox") != std::string::npos;
  }));
  const std::string line = "s3cret-from-input\n";
  ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(input[1]);
  int status = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {
    seen.push_back(ReadFile(cmdline_file));
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const std::string& cmdline : seen) EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
  EXPECT_EQ(ReadFile(app.Join("config.json")).find("s3cret"), std::string::npos);

  // The stored password is the one that logs in.
  RunResult r = RunQor(app.path(), {"sendfolder", "-mailbox", "BANK", "-local", "$Path/out", "-remote", "/in",
                                    "-backup", ""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::filesystem::create_directories(app.Join("out"));
  WriteFile(app.Join("out/pay.txt"), "payment\n");
  r = RunQor(app.path(), {"start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(server.root() + "/in/pay.txt"), "payment\n");
  const std::vector<std::string> events = server.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "auth-password bob ok"), events.end());
}

}  // namespace
}  // namespace qor
