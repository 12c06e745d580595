#include "core/app_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"

namespace qor {

namespace {

std::mutex mu;
int held_fd = -1;         // guarded by mu; the locked descriptor, -1 without the lock
std::string held_folder;  // guarded by mu; cleaned

constexpr const char* kServesConfigurator = "configurator";

// The file's text: the process id, what it runs and, when it serves one,
// the word "configurator", one per line.
std::string OwnerText(const std::string& command, bool serves_configurator) {
  std::string text = Format("%d\n%s\n", static_cast<int64_t>(::getpid()), command);
  if (serves_configurator) text += std::string(kServesConfigurator) + "\n";
  return text;
}

// Writes text over the file's content. The new text goes in first and the
// file is cut to its length afterwards, so a reader never finds it empty.
void WriteOwner(int fd, const std::string& text) {
  FileSystem& fs = Files();
  // What the file tells is a courtesy: the lock holds all the same.
  if (!fs.WriteAt(fd, text, 0, "").ok()) return;
  (void)fs.Truncate(fd, static_cast<off_t>(text.size()), "");
}

std::string NextLine(const std::string& text, size_t* at) {
  if (*at >= text.size()) return "";
  size_t end = text.find('\n', *at);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(*at, end - *at);
  *at = end + 1;
  return line;
}

// The refusal for a folder that another process holds, from what its lock
// file tells (it may still be empty when that process has only just taken
// it). Its configurator is worth naming only to a run that changes
// settings: transfers and batches are no page's work.
Status HeldElsewhere(int fd, const std::string& folder, bool changes_settings) {
  std::string text(4096, '\0');
  Result<size_t> n = Files().ReadAt(fd, text.data(), text.size(), 0, "");
  text.resize(n.ok() ? *n : 0);
  size_t at = 0;
  const std::string pid_text = NextLine(text, &at);
  const std::string command = NextLine(text, &at);
  const bool serves = NextLine(text, &at) == kServesConfigurator && changes_settings;
  char* end = nullptr;
  const long long pid = pid_text.empty() ? 0 : std::strtoll(pid_text.c_str(), &end, 10);
  if (pid <= 0 || end == nullptr || *end != '\0' || command.empty()) {
    return Status::Error(Format(
        "Application folder {%s} is in use by another qor process: wait until it ends, or stop it and try again",
        folder));
  }
  return Status::Error(Format(serves ? "Application folder {%s} is in use by process %d (%s): make the change in "
                                       "the configurator it serves, or stop that process and try again"
                                     : "Application folder {%s} is in use by process %d (%s): wait until it ends, "
                                       "or stop that process and try again",
                              folder, static_cast<int64_t>(pid), command));
}

// The refusal for a lock file that this account may not open: another
// account runs qor in this folder.
Status HeldByAnotherAccount(const std::string& folder) {
  return Status::Error(Format(
      "Application folder {%s} is in use by another account: run qor as the account that owns {%s}", folder,
      Join(folder, kAppLockFileName)));
}

Status LockError(const std::string& folder, int err) {
  return Status::Error(Format("unable to lock application folder {%s}. Error: %s", folder,
                              PosixError("", err).message()));
}

}  // namespace

Status LockApplicationFolder(const std::string& folder, const std::string& command, bool serves_configurator,
                             bool changes_settings) {
  const std::string cleaned = Clean(folder);
  std::lock_guard l(mu);
  if (held_fd >= 0) {
    if (held_folder != cleaned) {
      return Status::Error(Format("unable to lock application folder {%s}. Error: this process holds {%s}",
                                  cleaned, held_folder));
    }
    WriteOwner(held_fd, OwnerText(command, serves_configurator));
    return Status::OK();
  }

  // Close-on-exec: a post-transfer command that outlived the program would
  // otherwise keep the folder locked. The owner writes into the file, so a
  // link put in its place is not followed.
  const std::string path = Join(cleaned, kAppLockFileName);
  Result<int> opened = Files().Open(path, O_RDWR | O_CREAT, 0600, "");
  if (!opened.ok()) {
    const int err = opened.status().os_error();
    // A file of another account that this one may not open; a folder this
    // account may not write is an ordinary failure.
    if (err == EACCES) {
      Result<struct stat> st = Files().Stat(path, FinalLink::kRefuse, "");
      if (st.ok() && st->st_uid != ::geteuid()) return HeldByAnotherAccount(cleaned);
    }
    return LockError(cleaned, err);
  }
  // Whoever can open the file can hold the lock and so stop every run: a
  // file left readable by an older version is closed to other accounts.
  // Failing to (the file belongs to another account) changes nothing here.
  const int fd = *opened;
  (void)Files().ChangeMode(fd, 0600, "");
  if (Status locked = Files().Lock(fd, LockWait::kNoWait, ""); !locked.ok()) {
    const int err = locked.os_error();
    Status refused = err == EWOULDBLOCK ? HeldElsewhere(fd, cleaned, changes_settings) : LockError(cleaned, err);
    Files().CloseQuietly(fd);
    return refused;
  }
  WriteOwner(fd, OwnerText(command, serves_configurator));
  held_fd = fd;
  held_folder = cleaned;
  return Status::OK();
}

void DescribeApplicationFolderOwner(const std::string& command, bool serves_configurator) {
  std::lock_guard l(mu);
  if (held_fd >= 0) WriteOwner(held_fd, OwnerText(command, serves_configurator));
}

bool HoldsApplicationFolder(const std::string& folder) {
  const std::string cleaned = Clean(folder);
  std::lock_guard l(mu);
  return held_fd >= 0 && held_folder == cleaned;
}

void UnlockApplicationFolder() {
  std::lock_guard l(mu);
  if (held_fd < 0) return;
  // Closing the only descriptor of the open file description drops the lock.
  Files().CloseQuietly(held_fd);
  held_fd = -1;
  held_folder.clear();
}

}  // namespace qor
