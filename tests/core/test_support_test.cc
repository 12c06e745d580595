// The test helpers that fork and kill: a child as another account never
// returns into the test runner, and a stuck program goes with everything
// it started.
#include "support/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qor {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Each way a child can go wrong fails the test with its reason, and the
// child ends there: the test goes on in this process alone.
TEST(ChildAsNobodyTest, EndsInTheChildAndReportsWhy) {
  if (testing::Nobody() == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const pid_t self = getpid();
  std::optional<std::string> out;
  EXPECT_NONFATAL_FAILURE(out = testing::OutputAsNobody([]() -> std::string { throw std::runtime_error("boom"); }),
                          "the child as nobody threw an exception");
  EXPECT_EQ(out, std::nullopt);
  EXPECT_NONFATAL_FAILURE(out = testing::OutputAsNobody([] {
                            ADD_FAILURE() << "inside";
                            return std::string("x");
                          }),
                          "the child as nobody failed a check");
  EXPECT_EQ(out, std::nullopt);
  EXPECT_EQ(getpid(), self);
  EXPECT_EQ(testing::OutputAsNobody([] { return std::to_string(getuid()); }),
            std::to_string(testing::Nobody()->uid));
}

// A program's own children go with it, also those it left behind
// running in the background.
TEST(KillProcessTreeTest, KillsWhatTheProgramStarted) {
  TempDir dir;
  const std::string pid_file = dir.Join("pid");
  const pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    execl("/bin/sh", "sh", "-c", ("sleep 600 & echo $! > " + pid_file + "; wait").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return ReadFile(pid_file).find('\n') != std::string::npos; }));
  const pid_t sleeper = std::stoi(ReadFile(pid_file));
  testing::KillProcessTree(shell);
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Reaped by whoever took it over once the shell was gone.
  EXPECT_TRUE(testing::WaitUntil([&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(sleeper) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace qor
