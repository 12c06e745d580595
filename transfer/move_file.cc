#include "transfer/move_file.h"
#include "core/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace qor {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// The bare strerror text, the form every transfer message carries.
Status Errno(int err) { return PosixError("", err); }

Status WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Status::OK();
}

// Copies src over dst, then removes src. The close of dst is checked: a
// write that the file system reports only at close must not cost the source.
Status CopyAndRemove(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno(errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    Status s = Errno(errno);
    ::close(in);
    return s;
  }
  std::vector<char> buffer(kCopyBuffer);
  Status status;
  while (status.ok()) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Errno(errno);
    } else if (n == 0) {
      break;
    } else {
      status = WriteAll(out, buffer.data(), static_cast<size_t>(n));
    }
  }
  ::close(in);
  struct stat st;
  const bool regular = ::fstat(out, &st) == 0 && S_ISREG(st.st_mode);
  if (::close(out) != 0 && status.ok()) status = Errno(errno);
  if (!status.ok()) {
    // Only a partial regular file is taken away, never whatever else dst
    // names (a device, for one).
    if (regular) ::unlink(dst.c_str());
    return status;
  }
  if (::unlink(src.c_str()) != 0) return Errno(errno);
  return Status::OK();
}

Status RenameOrCopy(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return Status::OK();
  const int err = errno;
  // A temporary or backup folder on another volume: rename cannot cross it.
  if (err == EXDEV) return CopyAndRemove(src, dst);
  return Errno(err);
}

}  // namespace

std::string ExtractRootDriver(std::string_view path) {
  if (path.empty()) return "";
  if (path.size() > 1 && path[1] == ':') return std::string(path.substr(0, 2));
  if (path.size() > 1 && path[0] == '\\') {
    size_t end = path.find('\\', 2);
    return std::string(end == std::string_view::npos ? path : path.substr(0, end));
  }
  size_t end = path.find('/', path[0] == '/' ? 1 : 0);
  return std::string(end == std::string_view::npos ? path : path.substr(0, end));
}

Status MoveFile(const std::string& src, const std::string& dst) {
  if (!src.empty() && src[0] == '/') return RenameOrCopy(src, dst);
  std::string src_root = AsciiLower(ExtractRootDriver(src));
  std::string dst_root = AsciiLower(ExtractRootDriver(dst));
  if (src_root == dst_root && src_root.rfind("\\\\", 0) != 0) return RenameOrCopy(src, dst);
  return CopyAndRemove(src, dst);
}

}  // namespace qor
