#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/format.h"
#include "core/file_system.h"
#include "core/paths.h"

namespace qor {

Result<OutputFile> OutputFile::Open(const std::string& path) {
  std::string target = path;
  mode_t mode = 0755;
  Result<struct stat> st = Files().Stat(path, FinalLink::kFollow, "");
  const bool exists = st.ok();
  if (exists) {
    if (!S_ISREG(st->st_mode)) {
      // A device or a pipe that the person named: written in place.
      Result<int> fd = Files().Open(path, O_WRONLY, 0, "open " + path, FinalLink::kFollow);
      if (!fd.ok()) return fd.status();
      return OutputFile(path, *fd);
    }
    // Through a link, the file the link names is the one replaced.
    if (Result<std::string> resolved = Files().ResolvePath(path, ""); resolved.ok()) target = *resolved;
    mode = st->st_mode & 0777;
  }
  // Hidden, so that a folder watched by another program does not pick up a
  // half-written file. The umask applies to a new file only; a replaced one
  // keeps its mode.
  Result<ReplacingFile> file = ReplacingFile::Create(target, Join(Dir(target), Format(".%s.XXXXXX.tmp", Base(target))),
                                                     mode, exists ? ModeRule::kExact : ModeRule::kLessUmask);
  if (!file.ok()) return file.status();
  return OutputFile(std::move(*file));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), replacing_(std::move(other.replacing_)) {
  other.fd_ = -1;
  other.replacing_.reset();
}

OutputFile::~OutputFile() { Discard(); }

Status OutputFile::Commit() {
  if (replacing_) {
    Status s = replacing_->Commit();
    replacing_.reset();
    return s;
  }
  Status closed = Files().Close(fd_, "close " + path_);
  fd_ = -1;
  return closed;
}

void OutputFile::Discard() {
  if (fd_ >= 0) Files().CloseQuietly(fd_);
  fd_ = -1;
  replacing_.reset();
}

}  // namespace qor
