#include "transfer/move_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/helpers.h"
#include "core/paths.h"
#include "transfer/random_string.h"

namespace qor {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Random letters in a partial-copy name, so that two copies to the same
// target never share one.
constexpr int kPartialRandom = 8;
constexpr int kPartialNameTries = 8;
// The longest name a folder entry may have on the usual file systems.
constexpr size_t kMaxNameLength = 255;

// The bare strerror text, the form every transfer message carries.
Status Errno(int err) { return PosixError("", err); }

// Flushes a file's data, or a folder's entries, to the disk.
Status SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Errno(errno);
  Status s = ::fsync(fd) == 0 ? Status::OK() : Errno(errno);
  ::close(fd);
  return s;
}

Status SyncFolder(const std::string& path) { return SyncPath(Dir(path), O_DIRECTORY); }

// Creates a new file for the copy to dst in dst's folder: "." + dst's name
// (shortened when the whole would be too long) + "." + random letters +
// the partial-copy suffix. Returns the descriptor, or -1 with errno set;
// *path is the file's path.
int CreatePartialCopy(const std::string& dst, std::string* path) {
  std::string base = Base(dst);
  const size_t room = kMaxNameLength - 2 - kPartialRandom - kPartialCopySuffix.size();
  if (base.size() > room) base.resize(room);
  for (int i = 0;; ++i) {
    *path = Join(Dir(dst), "." + base + "." + RandomString(kPartialRandom) + std::string(kPartialCopySuffix));
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd >= 0 || errno != EEXIST || i + 1 == kPartialNameTries) return fd;
  }
}

Status CopyData(int in, int out) {
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    if (n == 0) return Status::OK();
    if (Status s = WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)), ""); !s.ok()) return s;
  }
}

// Copies src into a partial copy beside dst, puts the synced copy in
// dst's place with a rename, syncs dst's folder and only then removes src.
// The users of dst's folder never see a part of the file under its name,
// and the one whole copy is on the disk before the other goes.
Status CopyAndRemove(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno(errno);
  std::string partial;
  int out = CreatePartialCopy(dst, &partial);
  if (out < 0) {
    Status s = Errno(errno);
    ::close(in);
    return s;
  }
  Status status = CopyData(in, out);
  ::close(in);
  if (status.ok() && ::fsync(out) != 0) status = Errno(errno);
  // A write that the file system reports only at close must not cost the
  // source either.
  if (::close(out) != 0 && status.ok()) status = Errno(errno);
  if (status.ok() && ::rename(partial.c_str(), dst.c_str()) != 0) status = Errno(errno);
  if (!status.ok()) {
    ::unlink(partial.c_str());
    return status;
  }
  if (Status s = SyncFolder(dst); !s.ok()) return s;
  if (::unlink(src.c_str()) != 0) return Errno(errno);
  return Status::OK();
}

Status RenameOrCopy(const std::string& src, const std::string& dst, bool durable) {
  if (durable) {
    // A file bound for another volume is copied and synced there; syncing
    // it here first would only write it twice.
    struct stat from, to;
    if (::stat(src.c_str(), &from) != 0) return Errno(errno);
    if (::stat(Dir(dst).c_str(), &to) != 0) return Errno(errno);
    if (from.st_dev != to.st_dev) return CopyAndRemove(src, dst);
    // The data must be on the disk before the name points at it, or a
    // power cut could leave an empty file under dst.
    if (Status s = SyncPath(src, 0); !s.ok()) return s;
  }
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    const int err = errno;
    // A temporary or backup folder on another volume: rename cannot cross it.
    if (err == EXDEV) return CopyAndRemove(src, dst);
    return Errno(err);
  }
  if (durable) return SyncFolder(dst);
  return Status::OK();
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

bool IsPartialCopyName(std::string_view name) {
  return name.size() > kPartialCopySuffix.size() + 1 && name.front() == '.' &&
         name.ends_with(kPartialCopySuffix);
}

Status MoveFile(const std::string& src, const std::string& dst, bool durable) {
  if (!src.empty() && src[0] == '/') return RenameOrCopy(src, dst, durable);
  std::string src_root = AsciiLower(ExtractRootDriver(src));
  std::string dst_root = AsciiLower(ExtractRootDriver(dst));
  if (src_root == dst_root && src_root.rfind("\\\\", 0) != 0) return RenameOrCopy(src, dst, durable);
  return CopyAndRemove(src, dst);
}

}  // namespace qor
