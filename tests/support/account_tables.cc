/*
 * Runs a caller's function as a chosen account that sees the machine's account tables with the
 * test's lines appended. The tables are copied to a temporary folder and bind-mounted over
 * /etc/passwd and /etc/group inside the forked child's own mount namespace. The child then drops
 * to the given ids and umask, runs body, and sends back its result through a pipe, which the
 * parent drains before reaping the child.
 */
#include "support/account_tables.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/test_support.h"

namespace qor::testing {
namespace {

// Ends the child: its output is written whole, or it fails.
[[noreturn]] void EndChild(int fd, const std::string& out) {
  // Loops because write may take only part of the string; a zero or failed write ends the child
  // with status 1, which the parent reads as failure.
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) _exit(1);
    done += static_cast<size_t>(n);
  }
  _exit(0);
}

bool SeeTables(const std::string& passwd, const std::string& group) {
  // Making / recursively private first keeps the bind mounts from propagating back to the
  // machine's namespace.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::optional<std::string> OutputWithAccounts(const AddedAccounts& added, uid_t uid, gid_t gid, mode_t mask,
                                              const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  TempDir tables;
  if (::chmod(tables.path().c_str(), 0755) != 0) return std::nullopt;
  const std::string passwd = tables.Join("passwd"), group = tables.Join("group");
  WriteFile(passwd, ReadFile("/etc/passwd") + added.passwd);
  WriteFile(group, ReadFile("/etc/group") + added.group);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // Flushes stdio buffers so the child does not write the parent's pending output a second time.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    try {
      // Groups are cleared and the gid set before setuid, since after setuid the child no longer
      // has the right to change them.
      if (!SeeTables(passwd, group) || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        _exit(1);
      }
      ::umask(mask);
      EndChild(fds[1], body());
    } catch (...) {
      _exit(1);
    }
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace qor::testing
