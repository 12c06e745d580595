#include "core/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/paths.h"
#include "core/random.h"
#include "core/write_all.h"

namespace qor {
namespace {

constexpr std::string_view kRandomPlaceholder = "XXXXXX";
constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// How many names Create tries before it gives up on EEXIST.
constexpr int kNameTries = 100;

std::string RandomName(std::string_view temp_template) {
  std::string name(temp_template);
  const size_t at = name.rfind(kRandomPlaceholder);
  if (at == std::string::npos) return name;
  std::lock_guard lock(randomSourceMutex);
  for (size_t i = 0; i < kRandomPlaceholder.size(); ++i) {
    name[at + i] = kNameLetters[randomSource() % kNameLetters.size()];
  }
  return name;
}

}  // namespace

Status SyncFolder(const std::string& folder, std::string_view context) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PosixError(std::string(context), errno);
  Status s = ::fsync(fd) == 0 ? Status::OK() : PosixError(std::string(context), errno);
  ::close(fd);
  return s;
}

Result<ReplacingFile> ReplacingFile::Create(std::string path, std::string_view temp_template, mode_t mode,
                                            ModeRule rule) {
  for (int attempt = 1;; ++attempt) {
    std::string temp = RandomName(temp_template);
    // Owner only until the mode is set below, when it is exact.
    const mode_t first = rule == ModeRule::kExact ? 0600 : mode;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, first);
    if (fd < 0) {
      if (errno == EEXIST && attempt < kNameTries) continue;
      return PosixError("open " + path, errno);
    }
    ReplacingFile file(std::move(path), std::move(temp), fd);
    if (rule == ModeRule::kExact && ::fchmod(fd, mode) != 0) return PosixError("chmod " + file.path_, errno);
    return file;
  }
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.temp_.clear();
}

Status ReplacingFile::Commit() {
  Status s = ::fsync(fd_) == 0 ? Status::OK() : PosixError("sync " + path_, errno);
  const int closed = ::close(fd_);
  fd_ = -1;
  // A write that the file system reports only at close fails the commit too.
  if (s.ok() && closed != 0) s = PosixError("close " + path_, errno);
  if (s.ok() && ::rename(temp_.c_str(), path_.c_str()) != 0) s = PosixError("rename " + path_, errno);
  if (!s.ok()) {
    Discard();
    return s;
  }
  temp_.clear();
  return SyncFolder(Dir(path_), "sync " + Dir(path_));
}

void ReplacingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  Result<ReplacingFile> file = ReplacingFile::Create(path, path + ".XXXXXX", mode, ModeRule::kExact);
  if (!file.ok()) return file.status();
  if (Status s = WriteAll(file->fd(), text, "write " + path); !s.ok()) return s;
  return file->Commit();
}

}  // namespace qor
