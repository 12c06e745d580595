#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/ascii.h"
#include "core/format.h"

extern char** environ;

namespace qor {

namespace {

// Collects the asynchronous children. One thread sleeps in poll() on a
// pidfd per child (readable once the child has ended) and on an eventfd that
// announces new children or the stop. A child whose pidfd could not be
// opened (an old kernel) is polled with WNOHANG once a second instead.
//
// The reaper waits only for the pids given to Watch, never for "any child",
// so the waits of RunProcess and of other code are not disturbed.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper reaper;
    return reaper;
  }

  void Watch(pid_t pid) {
    // Always close-on-exec. Called through syscall(): the libc wrapper's
    // header lacks C linkage for C++.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    {
      std::lock_guard l(mu_);
      added_.push_back({pid, pidfd});
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    Wake();
  }

  ~Reaper() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    for (const Child& c : added_) {
      if (c.pidfd >= 0) close(c.pidfd);
    }
    if (wake_ >= 0) close(wake_);
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1: polled with WNOHANG
  };

  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Wake() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    ssize_t ignored = write(wake_, &one, sizeof one);
    (void)ignored;  // a full counter still wakes the loop
  }

  // True when pid has been collected (or is not ours to collect any more).
  static bool Reap(pid_t pid) {
    int status;
    pid_t r;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r != 0;
  }

  void Loop() {
    std::vector<Child> watching;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (stop_) break;
        watching.insert(watching.end(), added_.begin(), added_.end());
        added_.clear();
      }
      fds.clear();
      bool polling = wake_ < 0;
      if (wake_ >= 0) fds.push_back({wake_, POLLIN, 0});
      for (const Child& c : watching) {
        if (c.pidfd >= 0) {
          fds.push_back({c.pidfd, POLLIN, 0});
        } else {
          polling = true;
        }
      }
      int n = poll(fds.data(), fds.size(), polling ? 1000 : -1);
      if (n < 0 && errno != EINTR) {
        // Should not happen; avoid spinning while still collecting children.
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      if (wake_ >= 0 && n > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        ssize_t ignored = read(wake_, &count, sizeof count);
        (void)ignored;
      }
      // An ended child makes its pidfd readable; the WNOHANG wait also
      // covers children without a pidfd and is harmless for running ones.
      std::erase_if(watching, [](const Child& c) {
        if (!Reap(c.pid)) return false;
        if (c.pidfd >= 0) close(c.pidfd);
        return true;
      });
    }
    // Children still running at the stop are left to the process's end.
    for (const Child& c : watching) {
      if (c.pidfd >= 0) close(c.pidfd);
    }
  }

  const int wake_;  // eventfd; -1 when it could not be made (then polling)
  std::mutex mu_;
  std::vector<Child> added_;  // guarded by mu_; new children for the loop
  bool stop_ = false;         // guarded by mu_
  std::thread thread_;        // started with the first child; guarded by mu_
};

// The environment of a child: this process's, less the variables that
// hold qor's own secrets (kSecretVariables).
std::vector<char*> ChildEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool secret = false;
    for (std::string_view s : kSecretVariables) secret = secret || name == s;
    if (!secret) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// Starts argv with the null device as standard streams and no descriptor of
// ours beyond them; with own_group, in a new process group of its own.
Result<pid_t> Spawn(const std::vector<std::string>& argv, bool own_group = false) {
  if (argv.empty() || argv[0].empty()) return Status::Error("no program to start");
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& word : argv) {
    if (word.find('\0') != std::string::npos) {
      return Status::Error(Format("unable to start {%s}: an argument holds a NUL byte", argv[0]));
    }
    cargv.push_back(const_cast<char*>(word.c_str()));
  }
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A descriptor that some code opened without close-on-exec (an SSH
  // socket, a file being transferred) must not reach the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> env = ChildEnvironment();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &actions, &attr, cargv.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return PosixError(Format("unable to start {%s}", argv[0]), rc);
  return pid;
}

}  // namespace

std::string ExitStatus::String() const {
  if (exited) return Format("exit status %d", code);
  const char* name = sigdescr_np(signal);
  if (!name) return Format("signal: %d", signal);
  return "signal: " + AsciiLower(name);
}

namespace {

// Waits for pid and collects it; context names the program in an error.
Result<ExitStatus> Collect(pid_t pid, std::string_view context) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return PosixError(Format("unable to wait for {%s}", context), errno);
  ExitStatus ended;
  if (WIFEXITED(status)) {
    ended.code = WEXITSTATUS(status);
  } else {
    ended.exited = false;
    ended.signal = WTERMSIG(status);
  }
  return ended;
}

}  // namespace

Result<ExitStatus> RunProcess(const std::vector<std::string>& argv) {
  Result<pid_t> pid = Spawn(argv);
  if (!pid.ok()) return pid.status();
  return Collect(*pid, argv[0]);
}

Result<pid_t> StartProcessGroup(const std::vector<std::string>& argv) { return Spawn(argv, true); }

bool AwaitProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = limit.count() >= 0;
  const Clock::time_point deadline = Clock::now() + (bounded ? limit : std::chrono::milliseconds(0));
  auto ended = [pid] {
    siginfo_t info = {};
    int r;
    do {
      r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // An error means there is nothing left to wait for.
    return r < 0 || info.si_pid == pid;
  };
  // The pidfd turns readable once the child has ended.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  while (!ended()) {
    int wait_ms = -1;
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    if (pidfd >= 0) {
      pollfd fd = {pidfd, POLLIN, 0};
      (void)poll(&fd, 1, wait_ms);
    } else {
      // An old kernel without pidfds: look again a little later.
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 0 ? 50 : std::min(wait_ms, 50)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return ended();
}

Result<ExitStatus> CollectProcess(pid_t pid) { return Collect(pid, Format("process %d", pid)); }

Result<ExitStatus> RunProcessWithin(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Result<pid_t> pid = Spawn(argv);
  if (!pid.ok()) return pid.status();
  if (AwaitProcessEnd(*pid, timeout)) return Collect(*pid, argv[0]);
  kill(*pid, SIGKILL);
  (void)Collect(*pid, argv[0]);
  const int64_t ms = timeout.count();
  return Status::Error(ms % 1000 == 0 ? Format("{%s} did not end within %d s", argv[0], ms / 1000)
                                      : Format("{%s} did not end within %d ms", argv[0], ms));
}

Result<pid_t> StartProcess(const std::vector<std::string>& argv) {
  Result<pid_t> pid = Spawn(argv);
  if (pid.ok()) Reaper::Get().Watch(*pid);
  return pid;
}

}  // namespace qor
