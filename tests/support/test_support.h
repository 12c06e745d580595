// Helpers shared by the test binaries: temporary folders, small file I/O,
// running the built qor in an application folder of its own, and bounded
// waits.
//
// Every wait in a test is bounded and fails with a message. A test waits
// for what it expects with WaitUntil (or a helper built on it) and says
// what did not come; and every test of a binary that links this file has
// kTestLimit to end: past it the binary prints the test's name, kills
// every process the test started (and what they started) and ends with
// status 3, so that a wait inside the code under test that never returns
// (a join, a queue's Pop) cannot hang the run without a word, and no
// process of the test lives on holding the runner's output.
//
// Every test process creates its files with umask 022, whatever the
// account's own: what a test makes does not depend on who runs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing {

// How long a test waits for what should come within moments (a file, the
// end of a program, a server going away) before it gives up with a failure:
// a safety net against a broken build, never a measure.
inline constexpr std::chrono::seconds kWaitLimit{120};
// How long one test may run in all.
inline constexpr std::chrono::seconds kTestLimit{300};

// Checks cond every step until it holds (true) or limit has passed
// (false).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// The calling thread's id, for ThreadSleeps.
pid_t ThreadId();
// True when thread tid of this process is blocked in a wait of some kind
// (state "S" in /proc): how a test tells that a call waits, not returns.
bool ThreadSleeps(pid_t tid);

// The peak resident size of this process from now on: the constructor
// resets the kernel's high-water mark to the present size, GrowthKiB() is
// how far the peak has risen above that since. Only one may be live at a
// time.
class ResidentPeak {
 public:
  ResidentPeak();
  long GrowthKiB() const;

 private:
  long start_kib_ = 0;
};

// A fresh folder under $TMPDIR (or /tmp), removed with its content when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs of the given size mounted on a new folder while the object lives:
// a volume that a test can fill. Only root may mount one; reason() tells why
// there is none.
class ScopedVolume {
 public:
  explicit ScopedVolume(size_t bytes);
  ~ScopedVolume();
  ScopedVolume(const ScopedVolume&) = delete;
  ScopedVolume& operator=(const ScopedVolume&) = delete;

  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return dir_.path(); }
  std::string Join(const std::string& name) const { return dir_.Join(name); }
  // Fills the volume with the file name until no byte more fits.
  void Fill(const std::string& name) const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// The names of the entries of folder, sorted; empty when it does not exist.
std::vector<std::string> NamesIn(const std::string& folder);

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// The built qor at a path that every account can run: the build's own
// program when every folder on its way lets other accounts in, otherwise a
// copy in a folder of its own that they may enter, made once per test
// process and removed when that process ends. Call it before a child
// drops to another account (OutputAsNobody does), which could not read the
// build's program to copy it; "" when no copy could be made.
const std::string& SharedQor();

// Makes app_dir/qor a link to the built qor as this account can run it
// (the build's own program, else SharedQor()) and returns its path. A link
// to the build's program that this account cannot follow is replaced; any
// other file or link of that name is left as the test made it. "" with a
// test failure when no link could be made.
std::string LinkQor(const std::string& app_dir);

// Runs the built qor through a link in app_dir (LinkQor), so that app_dir
// is the application folder. stdin_text, when not empty, is fed to standard
// input. A program that has not ended after kWaitLimit fails the test, is
// killed with every process it started and comes back with status -1; so
// does RunProgram's.
RunResult RunQor(const std::string& app_dir, const std::vector<std::string>& args,
                 const std::string& stdin_text = "");

// Runs any program with arguments (no shell), capturing its output.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text = "");

// RunQor with extra environment variables ("NAME=value") for that run
// only; the test process's own environment is left alone.
RunResult RunQorWithEnv(const std::string& app_dir, const std::vector<std::string>& env,
                        const std::vector<std::string>& args, const std::string& stdin_text = "");

// Makes an Ed25519 key pair for signing update packages with the openssl
// command: "<dir>/<name>.pem" (returned) and "<dir>/<name>.pub".
std::string MakeSigningKey(const std::string& dir, const std::string& name);

// A second local account: "nobody". Tests run as root; without root or
// without that account, Nobody() is null and such a test skips itself.
struct Account {
  uid_t uid;
  gid_t gid;
};
const Account* Nobody();

// Runs body in a forked child that has dropped to Nobody() and returns
// whether body returned true there. body runs in a copy of this process:
// what it changes in memory stays in the child.
bool RunAsNobody(const std::function<bool()>& body);

// Like RunAsNobody, and returns what body returned in that child; nullopt
// when there is no such account or the child did not end well. The child
// never returns into the test runner: it ends with _exit whatever body
// does, and a child that throws, fails a check, cannot drop to the account
// or has not ended after kWaitLimit (then it is killed with what it
// started) fails the test with the reason.
std::optional<std::string> OutputAsNobody(const std::function<std::string()>& body);

// Kills (SIGKILL) process pid and every process it started that still
// descends from it, stopping them all first so that none can start another
// meanwhile.
void KillProcessTree(pid_t pid);

// An inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL of <linux/fs.h>) set on a
// file or folder while the object lives and cleared when it goes, so that
// the test's clean-up can remove the file. ok() is false where it could not
// be set (the file system keeps no such flags, or the account may not set
// them).
class ScopedInodeFlag {
 public:
  ScopedInodeFlag(std::string path, int flag);
  ~ScopedInodeFlag();
  ScopedInodeFlag(const ScopedInodeFlag&) = delete;
  ScopedInodeFlag& operator=(const ScopedInodeFlag&) = delete;

  bool ok() const { return set_; }
  // Why it could not be set, for the test's skip message.
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  int flag_;
  bool set_ = false;
  std::string reason_;
};

}  // namespace qor::testing
