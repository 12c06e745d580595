/*
 * Implements each FileSystem operation as one POSIX call, or a loop around one, and turns a
 * failure into a Status carrying the context and errno. Files() returns the test double a
 * ScopedFileSystem installed, otherwise one real instance that is never freed. The free ListFolder
 * and ReadWholeFile go through Files(), so an installed double sees them too. Open, OpenAt and
 * SyncFolder open close-on-exec, and path opens refuse a final link unless told to follow it.
 */
#include "core/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>


namespace qor {
namespace {

// The one installed by a ScopedFileSystem; null for the real one.
std::atomic<FileSystem*> installed_file_system{nullptr};

// Never destroyed: the log writes through it until the process ends.
FileSystem& RealFileSystem() {
  // A function-local static is initialised once even with concurrent first calls; leaking it keeps
  // it usable during static destruction.
  static FileSystem* const real = new FileSystem;
  return *real;
}

Status Failed(std::string_view context, int err) { return PosixError(std::string(context), err); }

}  // namespace

Result<int> FileSystem::Open(const std::string& path, int flags, mode_t mode, std::string_view context,
                             FinalLink link) {
  // Close-on-exec keeps the descriptor out of any program this process executes.
  flags |= O_CLOEXEC;
  // With O_NOFOLLOW, open(2) fails with ELOOP when the last path element is a symbolic link.
  if (link == FinalLink::kRefuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return Failed(context, errno);
  return fd;
}

Status FileSystem::Write(int fd, std::string_view data, std::string_view context) {
  // A short write only advances data: 10 bytes with write returning 4 leaves 6 for the next pass.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 would repeat forever without progress, so it is reported as EIO.
    if (n <= 0) return Failed(context, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status FileSystem::WriteAt(int fd, std::string_view data, off_t offset, std::string_view context) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failed(context, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
    // The offset advances by what was written, as data shrinks.
    offset += n;
  }
  return Status::OK();
}

Result<size_t> FileSystem::Read(int fd, void* buffer, size_t size, std::string_view context) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    // One successful read is returned as it is, short or not; 0 means end of file.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Failed(context, errno);
  }
}

Result<size_t> FileSystem::ReadAt(int fd, void* buffer, size_t size, off_t offset, std::string_view context) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Failed(context, errno);
  }
}

Status FileSystem::Seek(int fd, off_t offset, std::string_view context) {
  // With SEEK_SET a success returns exactly offset, and a failure returns -1 with errno set.
  return ::lseek(fd, offset, SEEK_SET) == offset ? Status::OK() : Failed(context, errno);
}

Status FileSystem::Truncate(int fd, off_t size, std::string_view context) {
  return ::ftruncate(fd, size) == 0 ? Status::OK() : Failed(context, errno);
}

Status FileSystem::Lock(int fd, LockWait wait, std::string_view context) {
  const int how = wait == LockWait::kWait ? LOCK_EX : LOCK_EX | LOCK_NB;
  int rc;
  do {
    // flock retries only after an interrupting signal; with LOCK_NB a held lock fails at once.
    rc = ::flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Status::OK() : Failed(context, errno);
}

Status FileSystem::Sync(int fd, std::string_view context) {
  return ::fsync(fd) == 0 ? Status::OK() : Failed(context, errno);
}

Status FileSystem::Close(int fd, std::string_view context) {
  return ::close(fd) == 0 ? Status::OK() : Failed(context, errno);
}

Status FileSystem::SyncFolder(const std::string& folder, std::string_view context) {
  // A folder's entries are flushed by fsync on a read-only descriptor of the folder itself.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed(context, errno);
  Status s = ::fsync(fd) == 0 ? Status::OK() : Failed(context, errno);
  ::close(fd);
  return s;
}

Status FileSystem::Rename(const std::string& from, const std::string& to, std::string_view context) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? Status::OK() : Failed(context, errno);
}

Status FileSystem::RenameNoReplace(const std::string& from, const std::string& to, std::string_view context) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Status::OK();
  // EINVAL or ENOSYS from renameat2 means this kind of rename is unavailable; any other error is
  // real.
  if (errno != EINVAL && errno != ENOSYS) return Failed(context, errno);
  // A file system without that kind of rename: a second link, which never
  // replaces either, then the first name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return Failed(context, errno);
  return ::unlink(from.c_str()) == 0 ? Status::OK() : Failed(context, errno);
}

Status FileSystem::Remove(const std::string& path, std::string_view context) {
  return ::unlink(path.c_str()) == 0 ? Status::OK() : Failed(context, errno);
}

Result<std::vector<FolderEntry>> FileSystem::ListFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return PosixError("open " + folder, errno);
  std::vector<FolderEntry> entries;
  // readdir reports its failure only through errno.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // A d_type of DT_UNKNOWN gives false, like any type other than DT_DIR.
    if (name != "." && name != "..") entries.push_back(FolderEntry{std::move(name), e->d_type == DT_DIR});
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return PosixError("read " + folder, err);
  // std::string compares bytes as unsigned, so "B" sorts before "a".
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<struct stat> FileSystem::Stat(const std::string& path, FinalLink link, std::string_view context) {
  struct stat st;
  // lstat describes a final link itself rather than its target.
  const int rc = link == FinalLink::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Failed(context, errno);
  return st;
}

Result<struct stat> FileSystem::StatOpen(int fd, std::string_view context) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Failed(context, errno);
  return st;
}

Result<int> FileSystem::InodeFlags(int fd, std::string_view context) {
  int flags = 0;
  // FS_IOC_GETFLAGS fills an int with the inode's flag bits.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return Failed(context, errno);
  return flags;
}

Result<struct statvfs> FileSystem::StatVolume(const std::string& path, std::string_view context) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Failed(context, errno);
  return st;
}

Status FileSystem::CheckAccess(const std::string& path, int mode, std::string_view context) {
  return ::access(path.c_str(), mode) == 0 ? Status::OK() : Failed(context, errno);
}

Result<std::string> FileSystem::ResolvePath(const std::string& path, std::string_view context) {
  char resolved[PATH_MAX];
  // realpath writes at most PATH_MAX bytes into resolved.
  if (::realpath(path.c_str(), resolved) == nullptr) return Failed(context, errno);
  return std::string(resolved);
}

Status FileSystem::ChangeMode(int fd, mode_t mode, std::string_view context) {
  return ::fchmod(fd, mode) == 0 ? Status::OK() : Failed(context, errno);
}

Result<int> FileSystem::OpenAt(int dir, const std::string& name, int flags, mode_t mode, std::string_view context) {
  // O_NOFOLLOW is added whatever flags asks for, so a final link always fails with ELOOP.
  const int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Failed(context, errno);
  return fd;
}

Status FileSystem::MakeFolderAt(int dir, const std::string& name, mode_t mode, std::string_view context) {
  return ::mkdirat(dir, name.c_str(), mode) == 0 ? Status::OK() : Failed(context, errno);
}

Status FileSystem::RemoveAt(int dir, const std::string& name, std::string_view context) {
  // A flags value of 0 makes unlinkat remove only non-folders.
  return ::unlinkat(dir, name.c_str(), 0) == 0 ? Status::OK() : Failed(context, errno);
}

Result<struct stat> FileSystem::StatAt(int dir, const std::string& name, std::string_view context) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW describes a link itself, as lstat does.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed(context, errno);
  return st;
}

Result<std::string> FileSystem::ReadLinkAt(int dir, const std::string& name, std::string_view context) {
  std::string target(256, '\0');
  for (;;) {
    // readlinkat neither terminates the target nor reports truncation, so a result that fills the
    // buffer may be cut off. For a 300-byte target, 256 comes back, the buffer grows to 512, then
    // 300 fits and the string is cut to 300.
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return Failed(context, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

void FileSystem::CloseQuietly(int fd) {
  // Nothing written through fd is waited for, so its close has nothing to report.
  (void)Close(fd, "");
}

Status FileSystem::SyncFile(const std::string& path, std::string_view context, FinalLink link) {
  // fsync also flushes a file's data through a read-only descriptor.
  Result<int> fd = Open(path, O_RDONLY, 0, context, link);
  if (!fd.ok()) return fd.status();
  Status s = Sync(*fd, context);
  CloseQuietly(*fd);
  return s;
}

FileSystem& Files() {
  // The atomic load lets threads read the installed pointer while a ScopedFileSystem swaps it.
  FileSystem* installed = installed_file_system.load();
  return installed != nullptr ? *installed : RealFileSystem();
}

// exchange returns what was installed before, and the destructor puts it back, so scopes on one
// thread unwind in reverse order.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(installed_file_system.exchange(&fs)) {}

ScopedFileSystem::~ScopedFileSystem() { installed_file_system.store(previous_); }

Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  Result<std::vector<FolderEntry>> entries = Files().ListFolder(folder);
  if (!entries.ok()) return entries.status();
  std::vector<std::string> names;
  names.reserve(entries->size());
  // The entries are moved out, as the vector is discarded afterwards.
  for (FolderEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

Status ReadWholeFile(const std::string& path, FinalLink link, std::string* data) {
  // Cleared first, so *data holds only this file's bytes, even after an early failure.
  data->clear();
  FileSystem& fs = Files();
  Result<int> fd = fs.Open(path, O_RDONLY, 0, "open " + path, link);
  if (!fd.ok()) return fd.status();
  // A 64 KiB stack buffer; each chunk read is appended until a read returns 0.
  char buffer[65536];
  while (true) {
    Result<size_t> n = fs.Read(*fd, buffer, sizeof buffer, "read " + path);
    if (!n.ok()) {
      fs.CloseQuietly(*fd);
      return n.status();
    }
    if (*n == 0) break;
    data->append(buffer, *n);
  }
  fs.CloseQuietly(*fd);
  return Status::OK();
}

Result<std::string> ReadWholeFile(const std::string& path, FinalLink link) {
  std::string data;
  // The two-argument form does the reading; a failure drops the partial data held in the local
  // string.
  if (Status s = ReadWholeFile(path, link, &data); !s.ok()) return s;
  return data;
}

}  // namespace qor
