#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qor::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The processes that descend from pid (children, their children, ...), as
// /proc shows them now; pid itself first when with_root.
std::vector<pid_t> Descendants(pid_t pid, bool with_root) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent's id is the second field after the command name, which
    // is in parentheses and may itself hold blanks and parentheses.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %ld", &state, &parent) != 2) continue;
    children.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found{pid};
  for (size_t k = 0; k < found.size(); ++k) {
    auto [from, to] = children.equal_range(found[k]);
    for (auto it = from; it != to; ++it) found.push_back(it->second);
  }
  if (!with_root) found.erase(found.begin());
  return found;
}

// Ends the test binary when a test runs past kTestLimit (see the header).
class TestDeadline : public ::testing::EmptyTestEventListener {
 public:
  ~TestDeadline() override {
    // Only after OnTestProgramEnd, unless the binary ends another way.
    if (thread_.joinable()) thread_.detach();
  }

  void OnTestStart(const ::testing::TestInfo& test) override {
    std::lock_guard l(mu_);
    test_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = Clock::now() + kTestLimit;
    running_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
    changed_.notify_all();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard l(mu_);
    running_ = false;
    changed_.notify_all();
  }

  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Watch() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (!running_) {
        changed_.wait(l);
      } else if (Clock::now() < deadline_) {
        changed_.wait_until(l, deadline_);
      } else {
        std::fprintf(stderr,
                     "test deadline: %s did not end within %lld s; a wait in it never returned. "
                     "Its processes are killed.\n",
                     test_.c_str(), static_cast<long long>(kTestLimit.count()));
        std::fflush(nullptr);
        // What the test started would otherwise live on, and one that
        // holds this program's output would keep the runner waiting.
        for (pid_t child : Descendants(getpid(), false)) KillProcessTree(child);
        std::_Exit(3);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;  // a test started or ended, or the program ends
  std::string test_;                 // guarded by mu_
  Clock::time_point deadline_;       // guarded by mu_
  bool running_ = false;             // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::thread thread_;               // started with the first test
};

const bool kDeadlineInstalled = [] {
  ::umask(022);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestDeadline);
  return true;
}();

}  // namespace

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

void KillProcessTree(pid_t pid) {
  // Stopped first, tree after tree until no new process shows: a stopped
  // process starts no other, and keeps the ones it has as its children.
  std::set<pid_t> stopped;
  for (int round = 0; round < 20; ++round) {
    bool more = false;
    for (pid_t p : Descendants(pid, true)) {
      if (stopped.insert(p).second) {
        ::kill(p, SIGSTOP);
        more = true;
      }
    }
    if (!more) break;
  }
  for (pid_t p : stopped) ::kill(p, SIGKILL);
}

pid_t ThreadId() { return gettid(); }

bool ThreadSleeps(pid_t tid) {
  // The state letter follows the command name, which is in parentheses and
  // may itself hold blanks and parentheses.
  const std::string stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

namespace {

// A "Vm...:  123 kB" field of /proc/self/status, in KiB; -1 when absent.
long StatusKiB(const std::string& field) {
  const std::string status = ReadFile("/proc/self/status");
  const size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

}  // namespace

ResidentPeak::ResidentPeak() {
  // "5" resets the peak (VmHWM) to the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  start_kib_ = StatusKiB("VmHWM");
}

long ResidentPeak::GrowthKiB() const { return StatusKiB("VmHWM") - start_kib_; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedVolume::ScopedVolume(size_t bytes) {
  if (geteuid() != 0) {
    reason_ = "mounting a small tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    reason_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

ScopedVolume::~ScopedVolume() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void ScopedVolume::Fill(const std::string& name) const {
  const int fd = ::open(Join(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'f');
  // Whole blocks, then single bytes, until the volume takes nothing more.
  for (size_t size : {block.size(), size_t{1}}) {
    while (::write(fd, block.data(), size) > 0) {
    }
  }
  ::close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (!Exists(folder)) return names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int open_outputs = 2;
  const auto deadline = Clock::now() + kWaitLimit;
  bool late = false;
  while (open_outputs > 0 || in_fd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (out_pipe[0] >= 0) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_pipe[0] >= 0) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      if (fds[k].fd == in_fd) {
        ssize_t w = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
        if (w > 0) written += w;
        if (w <= 0 || written == stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[k].fd == out_pipe[0] ? result.out : result.err).append(buf, r);
      } else {
        close(fds[k].fd);
        (fds[k].fd == out_pipe[0] ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
  }
  int wstatus = 0;
  if (!late) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    late = !WaitUntil([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; }, left);
  }
  for (int fd : {in_fd, out_pipe[0], err_pipe[0]}) {
    if (fd >= 0) close(fd);
  }
  if (late) {
    ADD_FAILURE() << argv[0] << " did not end within " << kWaitLimit.count() << " s; killed";
    KillProcessTree(pid);
    waitpid(pid, &wstatus, 0);
    return result;
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

namespace {

// Whether every account may run the program at path: every folder on its
// way and the file itself may be searched (executed) by others.
bool OthersCanRun(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  std::filesystem::path at = real;
  while (true) {
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

// The folder of SharedQor's copy, removed by the process that made it
// (not by a forked child that ends through exit).
struct SharedCopy {
  std::string dir;
  pid_t maker = 0;
  ~SharedCopy() {
    if (dir.empty() || getpid() != maker) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const std::string& SharedQor() {
  static SharedCopy copy;
  static const std::string program = [] {
    if (OthersCanRun(QOR_BINARY)) return std::string(QOR_BINARY);
    // The checkout sits in a folder that other accounts cannot enter (a
    // home folder, mktemp -d).
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qor-program-XXXXXX";
    if (!mkdtemp(tmpl.data())) return std::string();
    copy.dir = tmpl;
    copy.maker = getpid();
    const std::string path = tmpl + "/qor";
    if (::chmod(tmpl.c_str(), 0755) != 0) return std::string();
    // A second name for the same file where it may be run as it is, else
    // a copy that may.
    if (::link(QOR_BINARY, path.c_str()) == 0 && OthersCanRun(path)) return path;
    ::unlink(path.c_str());
    std::error_code ec;
    if (!std::filesystem::copy_file(QOR_BINARY, path, ec) || ::chmod(path.c_str(), 0755) != 0 ||
        !OthersCanRun(path)) {
      return std::string();
    }
    return path;
  }();
  return program;
}

std::string LinkQor(const std::string& app_dir) {
  const std::string link = app_dir + "/qor";
  const std::string program = ::access(QOR_BINARY, X_OK) == 0 ? std::string(QOR_BINARY) : SharedQor();
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    // The test's own file or link stays, and so does a link that this
    // account can follow.
    std::error_code ec;
    if (!S_ISLNK(st.st_mode) || program == QOR_BINARY || std::filesystem::read_symlink(link, ec) != QOR_BINARY) {
      return link;
    }
  }
  if (program.empty()) {
    ADD_FAILURE() << "uid " << ::geteuid() << " cannot run " << QOR_BINARY << " and no copy was made for it "
                  << "(SharedQor before dropping to the account)";
    return "";
  }
  // Made beside it and renamed over it, so that the link is whole at any
  // moment.
  const std::string fresh = link + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(gettid());
  if (::symlink(program.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link.c_str()) != 0) {
    ADD_FAILURE() << "cannot link " << link << " to " << program << ": " << std::strerror(errno);
    ::unlink(fresh.c_str());
    return "";
  }
  return link;
}

RunResult RunQor(const std::string& app_dir, const std::vector<std::string>& args,
                 const std::string& stdin_text) {
  const std::string link = LinkQor(app_dir);
  if (link.empty()) return RunResult();
  std::vector<std::string> argv{link};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, stdin_text);
}

RunResult RunQorWithEnv(const std::string& app_dir, const std::vector<std::string>& env,
                        const std::vector<std::string>& args, const std::string& stdin_text) {
  const std::string link = LinkQor(app_dir);
  if (link.empty()) return RunResult();
  // env(1) sets the variables and runs the link by its path, so argument
  // zero still names the application folder.
  std::vector<std::string> argv{"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(link);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, stdin_text);
}

std::string MakeSigningKey(const std::string& dir, const std::string& name) {
  const std::string pem = dir + "/" + name + ".pem";
  EXPECT_EQ(RunProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", pem}).status, 0);
  EXPECT_EQ(RunProgram({"/usr/bin/openssl", "pkey", "-in", pem, "-pubout", "-out", dir + "/" + name + ".pub"}).status,
            0);
  return pem;
}

const Account* Nobody() {
  static const std::optional<Account> account = []() -> std::optional<Account> {
    const passwd* pw = ::getpwnam("nobody");
    if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
  }();
  return account ? &*account : nullptr;
}

namespace {

// How a child of OutputAsNobody ends, besides 0 (body returned).
enum ChildEnd {
  kChildThrew = 2,       // body threw; the child wrote what to standard error
  kChildCheckFailed = 3, // a check in body failed; the child wrote which to standard error
  kChildNoAccount = 4,   // it could not drop to the account
  kChildNoPipe = 5,      // it could not hand body's result over
};

// The child's side: drops to account, runs body and writes its result to
// fd. Returns the child's exit status; whatever happens, it never returns
// into the test runner (its caller ends the child with _exit).
int ChildAs(const Account& account, const std::function<std::string()>& body, int fd) noexcept {
  // The checks that fail in here are the child's alone: caught, printed
  // and turned into its exit status. A reporter for this thread too, as
  // one that the test installed for it would win over the one for all.
  ::testing::TestPartResultArray failures;
  ::testing::ScopedFakeTestPartResultReporter all_threads(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
  ::testing::ScopedFakeTestPartResultReporter this_thread(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
  auto failed = [&] {
    bool any = false;
    for (int k = 0; k < failures.size(); ++k) {
      const ::testing::TestPartResult& part = failures.GetTestPartResult(k);
      if (!part.failed()) continue;
      std::fprintf(stderr, "%s:%d: failure in the child as uid %u:\n%s\n", part.file_name() ? part.file_name() : "?",
                   part.line_number(), static_cast<unsigned>(::getuid()), part.message());
      any = true;
    }
    return any;
  };
  try {
    if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
      std::fprintf(stderr, "child: cannot drop to uid %u: %s\n", static_cast<unsigned>(account.uid),
                   std::strerror(errno));
      return kChildNoAccount;
    }
    const std::string out = body();
    if (failed()) return kChildCheckFailed;
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kChildNoPipe;
      done += static_cast<size_t>(n);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "child: exception of an unknown type\n");
  }
  return kChildThrew;
}

}  // namespace

std::optional<std::string> OutputAsNobody(const std::function<std::string()>& body) {
  const Account* nobody = Nobody();
  if (nobody == nullptr) return std::nullopt;
  // body may run qor, which that account may not reach in the build.
  SharedQor();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const int end = ChildAs(*nobody, body, fds[1]);
    std::fflush(nullptr);
    _exit(end);
  }
  ::close(fds[1]);
  std::string out;
  const auto deadline = Clock::now() + kWaitLimit;
  bool late = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    struct pollfd pfd = {fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (!late) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    late = !WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, left);
  }
  if (late) {
    KillProcessTree(pid);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the child as nobody did not end within " << kWaitLimit.count() << " s; killed";
    return std::nullopt;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  const char* why = "ended by a signal";
  if (WIFEXITED(status)) {
    switch (WEXITSTATUS(status)) {
      case kChildThrew: why = "threw an exception (see its standard error)"; break;
      case kChildCheckFailed: why = "failed a check (see its standard error)"; break;
      case kChildNoAccount: why = "could not drop to the account"; break;
      case kChildNoPipe: why = "could not hand its result over"; break;
      default: why = "ended with an unknown status"; break;
    }
  }
  ADD_FAILURE() << "the child as nobody " << why << " (wait status " << status << ")";
  return std::nullopt;
}

bool RunAsNobody(const std::function<bool()>& body) {
  return OutputAsNobody([&] { return std::string(body() ? "yes" : "no"); }) == "yes";
}

namespace {

// Sets (on) or clears flag among path's inode flags. "" when done, else
// why not.
std::string ChangeInodeFlag(const std::string& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | flag : flags & ~flag;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int error = errno;
  ::close(fd);
  if (done) return "";
  if (error == EPERM) return "setting the immutable or append-only flag needs root";
  if (error == ENOTTY || error == EOPNOTSUPP || error == EINVAL) return "the file system keeps no inode flags";
  return std::string("inode flags: ") + std::strerror(error);
}

}  // namespace

ScopedInodeFlag::ScopedInodeFlag(std::string path, int flag)
    : path_(std::move(path)), flag_(flag), reason_(ChangeInodeFlag(path_, flag_, true)) {
  set_ = reason_.empty();
}

ScopedInodeFlag::~ScopedInodeFlag() {
  if (set_) ChangeInodeFlag(path_, flag_, false);
}

}  // namespace qor::testing
