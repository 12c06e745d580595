#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

// A script that writes each of its arguments after the first on a line of
// its own into the file named by the first, then exits with $EXIT_CODE.
std::string ArgsScript(const TempDir& dir, int exit_code = 0) {
  std::string path = dir.Join("args.sh");
  WriteFile(path, Format("#!/bin/sh\nout=$1\nshift\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > \"$out\"\nexit %d\n",
                         exit_code));
  chmod(path.c_str(), 0755);
  return path;
}

TEST(ProcessTest, RunsWithoutShellAndKeepsEachWord) {
  TempDir dir;
  std::string script = ArgsScript(dir);
  std::string out = dir.Join("out");
  // Words a shell would split, expand or redirect arrive unchanged.
  Result<ExitStatus> r =
      RunProcess({script, out, "two words", "$HOME", "*", "a;b", ">x", "'q'", ""});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->String(), "exit status 0");
  EXPECT_EQ(ReadFile(out), "two words\n$HOME\n*\na;b\n>x\n'q'\n\n");
  EXPECT_FALSE(testing::Exists(dir.Join("x")));
}

TEST(ProcessTest, ProgramWithoutSlashIsFoundOnPath) {
  TempDir dir;
  std::string out = dir.Join("out");
  Result<ExitStatus> r = RunProcess({"sh", ArgsScript(dir), out, "via PATH"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ReadFile(out), "via PATH\n");
}

TEST(ProcessTest, ExitCodeAndSignal) {
  TempDir dir;
  Result<ExitStatus> r = RunProcess({ArgsScript(dir, 3), dir.Join("out")});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->success());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->String(), "exit status 3");

  std::string killer = dir.Join("kill.sh");
  WriteFile(killer, "#!/bin/sh\nkill -KILL $$\n");
  chmod(killer.c_str(), 0755);
  r = RunProcess({killer});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->success());
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->String(), "signal: killed");
}

// A program given a deadline: one that ends in time says how; one that
// does not is killed and collected, and the error says so.
TEST(ProcessTest, RunWithinADeadline) {
  TempDir dir;
  Result<ExitStatus> r = RunProcessWithin({ArgsScript(dir, 3), dir.Join("out")}, std::chrono::seconds(30));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->String(), "exit status 3");

  const std::string sleeper = dir.Join("sleep.sh");
  WriteFile(sleeper, "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 60\n");
  chmod(sleeper.c_str(), 0755);
  r = RunProcessWithin({sleeper, dir.Join("pid")}, std::chrono::seconds(1));
  EXPECT_EQ(r.ok() ? "" : r.message(), "{" + sleeper + "} did not end within 1 s");
  const pid_t pid = std::stoi(ReadFile(dir.Join("pid")));
  EXPECT_EQ(kill(pid, 0), -1);  // killed and collected: no such process any more
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, StartFailures) {
  TempDir dir;
  std::string plain = dir.Join("not-executable");
  WriteFile(plain, "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{}, "no program to start"},
      {{"", "x"}, "no program to start"},
      {{"qor-no-such-program"}, "unable to start {qor-no-such-program}: No such file or directory"},
      {{dir.Join("missing")}, "unable to start {" + dir.Join("missing") + "}: No such file or directory"},
      {{plain}, "unable to start {" + plain + "}: Permission denied"},
      {{"sh", std::string("a\0b", 3)}, "unable to start {sh}: an argument holds a NUL byte"},
  };
  for (const Case& c : cases) {
    Result<ExitStatus> r = RunProcess(c.argv);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.want);
    Result<pid_t> s = StartProcess(c.argv);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.want);
  }
}

// The child sees the null device on 0-2, no other descriptor (not even one
// this process left without close-on-exec), and our environment and
// working directory.
TEST(ProcessTest, ChildGetsNullStreamsOnlyAndInheritsEnvironment) {
  TempDir dir;
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  ASSERT_EQ(setenv("QOR_PROCESS_TEST", "inherited", 1), 0);
  std::string out = dir.Join("fds");
  const char* program =
      "import os, sys\n"
      "lines = []\n"
      "for fd in range(1024):\n"
      "    try:\n"
      "        os.fstat(fd)\n"
      "    except OSError:\n"
      "        continue\n"
      "    lines.append('%d %s' % (fd, os.readlink('/proc/self/fd/%d' % fd)))\n"
      "lines.append(os.getcwd())\n"
      "lines.append(os.environ.get('QOR_PROCESS_TEST', '-'))\n"
      "open(sys.argv[1], 'w').write('\\n'.join(lines) + '\\n')\n";
  Result<ExitStatus> r = RunProcess({"/usr/bin/python3", "-c", program, out});
  close(leaky);
  unsetenv("QOR_PROCESS_TEST");
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(r->success()) << r->String();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(ReadFile(out), std::string("0 /dev/null\n1 /dev/null\n2 /dev/null\n") + cwd +
                               "\ninherited\n");
}

TEST(ProcessTest, StartedChildIsReaped) {
  TempDir dir;
  std::string out = dir.Join("out");
  Result<pid_t> pid = StartProcess({ArgsScript(dir), out, "async"});
  ASSERT_TRUE(pid.ok()) << pid.message();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out) == "async\n"; })) << "the command did not run";
  // An ended child that nobody collected would stay as a zombie, for which
  // kill(pid, 0) still succeeds; once reaped the pid is gone.
  EXPECT_TRUE(WaitUntil([&] { return kill(*pid, 0) != 0 && errno == ESRCH; }))
      << "child " << *pid << " was not reaped";
}


// The secrets qor is given through its environment stay with qor: a command
// run after a transfer sees the rest of the environment only.
TEST(ProcessTest, ChildEnvironmentHoldsNoSecret) {
  TempDir dir;
  const std::vector<std::string> names = {"QOR_MACHINE_KEY", "QOR_CONFIGURATOR_PASSWORD", "QOR_CONFIGURATOR_TOKEN",
                                          "QOR_UPDATE_PASSWORD", "QOR_UPDATE_KEY", "QOR_PROCESS_TEST_OTHER"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const std::string& name : names) {
    const char* v = getenv(name.c_str());
    if (v) saved.emplace_back(name, v);
    setenv(name.c_str(), ("value of " + name).c_str(), 1);
  }
  const std::string out = dir.Join("env");
  Result<ExitStatus> r = RunProcess({"/bin/sh", "-c", "env > \"$0\"", out});
  // Written whole, then renamed: the wait below sees the file complete.
  Result<pid_t> started = StartProcess({"/bin/sh", "-c", "env > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out + ".async"});
  for (const std::string& name : names) unsetenv(name.c_str());
  for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(WaitUntil([&] { return testing::Exists(out + ".async"); })) << "the asynchronous command did not run";

  for (const std::string& file : {out, out + ".async"}) {
    const std::string env = '\n' + ReadFile(file);
    for (size_t k = 0; k + 1 < names.size(); ++k) {
      EXPECT_EQ(env.find("\n" + names[k] + "="), std::string::npos) << file << ": " << names[k];
    }
    EXPECT_NE(env.find("\nQOR_PROCESS_TEST_OTHER=value of QOR_PROCESS_TEST_OTHER\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nPATH="), std::string::npos);
  }
}

}  // namespace
}  // namespace qor
