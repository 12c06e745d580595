#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/format.h"
#include "core/helpers.h"
#include "core/paths.h"
#include "core/random.h"

namespace qor {

namespace {

// The name of a fresh temporary neighbour of path: hidden, so that a folder
// watched by another program does not pick up a half-written file.
std::string TemporaryNeighbour(const std::string& path) {
  uint64_t draw;
  {
    std::lock_guard lock(randomSourceMutex);
    draw = randomSource();
  }
  return Join(Dir(path), Format(".%s.%x.tmp", Base(path), draw));
}

}  // namespace

Result<OutputFile> OutputFile::Open(const std::string& path) {
  struct stat st;
  std::string target = path;
  mode_t mode = 0755;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return PosixError("open " + path, errno);
      return OutputFile(path, "", fd);
    }
    // Through a link, the file the link names is the one replaced.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
    mode = st.st_mode & 0777;
  }
  for (int attempt = 0;; ++attempt) {
    std::string temp = TemporaryNeighbour(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask applies to a new file only; a replaced one keeps its mode.
      if (exists && ::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return PosixError("chmod " + path, err);
      }
      return OutputFile(target, temp, fd);
    }
    if (errno != EEXIST || attempt == 10) return PosixError("open " + path, errno);
  }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.temp_.clear();
}

OutputFile::~OutputFile() { Discard(); }

Status OutputFile::Commit() {
  if (temp_.empty()) {
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) return PosixError("close " + path_, errno);
    return Status::OK();
  }
  Status s;
  if (::fsync(fd_) != 0) s = PosixError("sync " + path_, errno);
  int closed = ::close(fd_);
  fd_ = -1;
  if (s.ok() && closed != 0) s = PosixError("close " + path_, errno);
  if (s.ok() && ::rename(temp_.c_str(), path_.c_str()) != 0) s = PosixError("rename " + path_, errno);
  if (!s.ok()) ::unlink(temp_.c_str());
  temp_.clear();
  return s;
}

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace qor
