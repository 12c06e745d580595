// The one door to the local file system. Every open, write, sync, rename,
// listing and removal of a local file goes through the FileSystem that
// Files() returns, so that a test can put a recording one in its place
// and see in which order the program makes its data last:
//
//   FileSystem& fs = Files();
//   Result<int> fd = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600, "open " + path);
//   if (!fd.ok()) return fd.status();
//   Status s = fs.Write(*fd, text, "write " + path);
//   if (s.ok()) s = fs.Sync(*fd, "sync " + path);
//   if (Status c = fs.Close(*fd, "close " + path); s.ok()) s = c;
//
// It covers opening, reading, writing, syncing, truncating, locking and
// closing files, making, listing and syncing folders, renames and
// removals, what a path or descriptor is (stat, links, inode flags, access,
// the volume's free room) and resolving a path's links, also relative to an
// open folder. A failure is PosixError(context, errno): "<context>:
// <reason>", or the bare reason when context is empty, and
// Status::os_error() keeps the errno.
//
// Network sockets and the pipes between threads or to child processes
// are not local files and do not go through it; nor do a signal handler's
// cleanup, which may take no lock, and the reads and writes that the ZIP
// library makes itself on a package it was given.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace qor {

// One entry of a folder as the folder itself describes it.
struct FolderEntry {
  std::string name;
  // What the folder says of the entry, unfollowed; false also when the file
  // system does not tell. Examine the entry itself where it matters.
  bool is_folder = false;
};

// Whether Open goes through a symbolic link that is the last element of
// the path. Only a path that a person names for one command (a file tool's
// argument, a file to upload) is followed; the program's own files are not.
enum class FinalLink { kRefuse, kFollow };

// Whether Lock waits while another open file description holds the lock.
enum class LockWait { kWait, kNoWait };

// Whether a and b describe one file: the same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The local file system. This class is the real one; a test double
// derives from it and passes through. Thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens path with open(2)'s flags (access mode, O_CREAT, O_EXCL,
  // O_APPEND, O_TRUNC, O_NONBLOCK, O_DIRECTORY...) and mode for a file it
  // creates, always close-on-exec; with FinalLink::kRefuse a final link
  // fails with ELOOP. Returns the descriptor; the caller closes it with
  // Close or CloseQuietly.
  virtual Result<int> Open(const std::string& path, int flags, mode_t mode, std::string_view context,
                           FinalLink link = FinalLink::kRefuse);
  // Writes all of data to fd, going on after short and interrupted writes;
  // a write that makes no progress fails with EIO. What was written before
  // a failure stays written.
  virtual Status Write(int fd, std::string_view data, std::string_view context);
  // Writes all of data to fd from offset on, as Write does but leaving
  // the descriptor's position where it was (pwrite(2)).
  virtual Status WriteAt(int fd, std::string_view data, off_t offset, std::string_view context);
  // Reads up to size bytes of fd into buffer, going on after an
  // interrupted read; 0 at the end of the file.
  virtual Result<size_t> Read(int fd, void* buffer, size_t size, std::string_view context);
  // Reads like Read from offset on, leaving the descriptor's position
  // where it was (pread(2)).
  virtual Result<size_t> ReadAt(int fd, void* buffer, size_t size, off_t offset, std::string_view context);
  // Moves fd's position to offset bytes from the start of the file.
  virtual Status Seek(int fd, off_t offset, std::string_view context);
  // Cuts the file open as fd to size bytes (or lengthens it with zeros).
  virtual Status Truncate(int fd, off_t size, std::string_view context);
  // Takes the exclusive lock (flock(2)) of the open file description fd
  // belongs to, going on after an interrupted wait. With kNoWait a lock
  // that another description holds fails at once with EWOULDBLOCK.
  virtual Status Lock(int fd, LockWait wait, std::string_view context);
  // Flushes fd's data to the disk.
  virtual Status Sync(int fd, std::string_view context);
  // Closes fd; a write that the file system reports only now fails here.
  virtual Status Close(int fd, std::string_view context);
  // Flushes the entries of folder (new, renamed and removed names).
  virtual Status SyncFolder(const std::string& folder, std::string_view context);
  // Renames from to to, replacing a file at to.
  virtual Status Rename(const std::string& from, const std::string& to, std::string_view context);
  // Renames from to to only when nothing is at to (EEXIST otherwise),
  // in one step.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to, std::string_view context);
  // Removes the file (not a folder) path.
  virtual Status Remove(const std::string& path, std::string_view context);
  // The entries of folder, without "." and "..", sorted by name in byte
  // order; the entries are neither followed nor examined. Errors: "open
  // <folder>: <reason>" (NotFound when folder does not exist), "read
  // <folder>: <reason>".
  virtual Result<std::vector<FolderEntry>> ListFolder(const std::string& folder);
  // What path is: with FinalLink::kFollow what a final link leads to, as
  // stat(2), otherwise the link itself, as lstat(2).
  virtual Result<struct stat> Stat(const std::string& path, FinalLink link, std::string_view context);
  // What the open descriptor fd is, as fstat(2).
  virtual Result<struct stat> StatOpen(int fd, std::string_view context);
  // The inode flags (FS_IOC_GETFLAGS: immutable, append-only...) of the
  // file or folder open as fd.
  virtual Result<int> InodeFlags(int fd, std::string_view context);
  // The volume that holds path: its block size and free blocks, as
  // statvfs(3).
  virtual Result<struct statvfs> StatVolume(const std::string& path, std::string_view context);
  // Whether this process may access path in mode (R_OK, W_OK, X_OK or'ed;
  // F_OK), as access(2) answers; a read-only mount refuses W_OK.
  virtual Status CheckAccess(const std::string& path, int mode, std::string_view context);
  // The absolute path of what path names, with every link, "." and ".."
  // resolved (realpath(3)); the whole path must exist.
  virtual Result<std::string> ResolvePath(const std::string& path, std::string_view context);
  // Sets the permission bits of the file or folder open as fd.
  virtual Status ChangeMode(int fd, mode_t mode, std::string_view context);

  // Operations relative to an open folder: dir is a descriptor of a folder
  // (one opened with O_PATH will do) and name one entry of it. None of
  // them follows a link that name itself is; the path the descriptor was
  // opened by plays no part, so what was checked of dir holds for them.
  //
  // Opens name like Open, always close-on-exec and refusing a final link
  // (ELOOP).
  virtual Result<int> OpenAt(int dir, const std::string& name, int flags, mode_t mode, std::string_view context);
  // Makes the folder name with mode (less the umask); EEXIST when the name
  // is taken, whatever it is.
  virtual Status MakeFolderAt(int dir, const std::string& name, mode_t mode, std::string_view context);
  // Removes the file (not a folder) name.
  virtual Status RemoveAt(int dir, const std::string& name, std::string_view context);
  // What name is, a link not followed.
  virtual Result<struct stat> StatAt(int dir, const std::string& name, std::string_view context);
  // The target of the link name, as written in the link.
  virtual Result<std::string> ReadLinkAt(int dir, const std::string& name, std::string_view context);

  // Close for a descriptor whose data no longer matters (it was only read,
  // or the work already failed).
  void CloseQuietly(int fd);
  // Opens path for reading only, closes it again after Sync: a file that
  // another descriptor wrote, or that came from elsewhere.
  Status SyncFile(const std::string& path, std::string_view context, FinalLink link = FinalLink::kRefuse);
};

// The file system the process uses: the real one unless a
// ScopedFileSystem is alive.
FileSystem& Files();

// Puts fs in the place of the process's file system for the lifetime of
// this object. For tests: install before the threads that use it start
// and keep fs alive until this object goes. Not nestable across threads.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;  // installed before this one; null for the real one
};

// The names of Files().ListFolder(folder), in its order and with its errors.
Result<std::vector<std::string>> ListFolder(const std::string& folder);

// Reads the whole content of the file at path, opened through Files() with
// link, into *data, which it replaces. Errors: "open <path>: <reason>"
// (NotFound when path does not exist), "read <path>: <reason>"; after a
// failed read *data holds what was read before it, so that a caller reading
// a secret can wipe it.
Status ReadWholeFile(const std::string& path, FinalLink link, std::string* data);
// The same, as a value; what was read before a failure is dropped.
Result<std::string> ReadWholeFile(const std::string& path, FinalLink link);

}  // namespace qor
