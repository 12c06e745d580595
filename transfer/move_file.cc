#include "transfer/move_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "core/ascii.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/random.h"

namespace qor {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Random letters in a partial-copy name, so that two copies to the same
// target never share one.
constexpr int kPartialRandom = 8;
constexpr int kPartialNameTries = 8;
// How often CreateHeldFile makes its file again after a sweep took it in
// the moment before the lock.
constexpr int kHoldTries = 8;
// The longest name a folder entry may have on the usual file systems.
constexpr size_t kMaxNameLength = 255;

// The bare strerror text, the form every transfer message carries.
Status Errno(int err) { return PosixError("", err); }

// The files that FileHolds hold now, by the held descriptor: what a stop
// removes once the transfers that write them are cut short.
class HeldFiles {
 public:
  void Add(int fd, const std::string& path) {
    std::lock_guard l(mu_);
    files_[fd] = path;
  }
  void Remove(int fd) {
    std::lock_guard l(mu_);
    files_.erase(fd);
  }
  // Removes each held file that its name still leads to; returns how many.
  // The lock keeps each descriptor open, so what it names cannot change.
  int64_t RemoveAll() {
    std::lock_guard l(mu_);
    int64_t removed = 0;
    FileSystem& fs = Files();
    for (const auto& [fd, path] : files_) {
      Result<struct stat> held = fs.StatOpen(fd, "");
      if (!held.ok()) continue;
      Result<struct stat> named = fs.Stat(path, FinalLink::kRefuse, "");
      if (!named.ok()) continue;
      if (!SameFile(*held, *named)) continue;  // moved into place
      if (fs.Remove(path, "").ok()) ++removed;
    }
    return removed;
  }

 private:
  std::mutex mu_;  // a leaf but for the file-system door
  std::map<int, std::string> files_;  // guarded by mu_
};

// Never destroyed: holds may still go while the process ends.
HeldFiles& Held() {
  static auto* held = new HeldFiles;
  return *held;
}

// The room that moves in flight reserved on each volume, in bytes. A check
// reads the free room and reserves under the one lock, so that two checks
// never count the same free room.
struct Reservations {
  std::mutex mu;  // a leaf
  std::map<dev_t, uint64_t> bytes;  // guarded by mu; no entry for 0
};

// Never destroyed, like the reservations that may outlive it.
Reservations& Reserved() {
  static auto* reserved = new Reservations;
  return *reserved;
}

// Whether this process may remove other accounts' entries of a sticky
// folder (CAP_FOWNER, which root has).
bool MayOverrideSticky() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// The inode flags (FS_IOC_GETFLAGS) of a folder, or of a regular file
// (never opened through a link); 0 where they cannot be read or the file
// system keeps none: the move itself then reports what stops it.
int InodeFlags(const std::string& path, bool folder) {
  const int how = O_RDONLY | O_NONBLOCK | O_NOCTTY | (folder ? O_DIRECTORY : 0);
  FileSystem& fs = Files();
  Result<int> fd = fs.Open(path, how, 0, "", folder ? FinalLink::kFollow : FinalLink::kRefuse);
  if (!fd.ok()) return 0;
  Result<int> flags = fs.InodeFlags(*fd, "");
  fs.CloseQuietly(*fd);
  return flags.ok() ? *flags : 0;
}

// The refusal of a move that a flag or the sticky bit forbids.
Status NotPermitted(const std::string& path, std::string_view why) {
  return Status::Error(Format("%s: %s (%s)", path, PosixError("", EPERM).message(), why));
}

// Whether an entry of folder (whose state is dir) owned by owner may be
// removed or replaced by this process.
Status CheckEntryLeaves(const std::string& path, const struct stat& dir, uid_t owner, std::string_view what) {
  if ((dir.st_mode & S_ISVTX) && owner != ::geteuid() && dir.st_uid != ::geteuid() && !MayOverrideSticky()) {
    return NotPermitted(path, Format("%s belongs to another account in a folder with the sticky bit", what));
  }
  return Status::OK();
}

// Whether a regular file's flags let it be removed or replaced.
Status CheckFileFlags(const std::string& path, const struct stat& st, std::string_view what) {
  if (!S_ISREG(st.st_mode)) return Status::OK();
  const int flags = InodeFlags(path, false);
  if (flags & FS_IMMUTABLE_FL) return NotPermitted(path, Format("%s is immutable", what));
  if (flags & FS_APPEND_FL) return NotPermitted(path, Format("%s is append-only", what));
  return Status::OK();
}

// Makes the new name of path, in its folder, last.
Status SyncFolderOf(const std::string& path) { return Files().SyncFolder(Dir(path), ""); }

// A new partial-copy name beside path: "." + path's name (shortened when
// the whole would be too long) + "." + random letters + the partial-copy
// suffix.
std::string PartialCopyName(const std::string& path) {
  std::string base = Base(path);
  const size_t room = kMaxNameLength - 2 - kPartialRandom - kPartialCopySuffix.size();
  if (base.size() > room) base.resize(room);
  return Join(Dir(path), "." + base + "." + RandomString(kPartialRandom) + std::string(kPartialCopySuffix));
}

// Creates a new file for the copy to dst in dst's folder, held by *hold,
// under a PartialCopyName. Returns the descriptor, or -1 with errno set;
// *path is the file's path.
int CreatePartialCopy(const std::string& dst, std::string* path, FileHold* hold) {
  for (int i = 0;; ++i) {
    *path = PartialCopyName(dst);
    // Owner only until the copy is whole and takes src's permission bits.
    int fd = CreateHeldFile(*path, 0600, hold);
    if (fd >= 0 || errno != EEXIST || i + 1 == kPartialNameTries) return fd;
  }
}

Status CopyData(int in, int out) {
  FileSystem& fs = Files();
  std::vector<char> buffer(kCopyBuffer);
  while (true) {
    Result<size_t> n = fs.Read(in, buffer.data(), buffer.size(), "");
    if (!n.ok()) return n.status();
    if (*n == 0) return Status::OK();
    if (Status s = fs.Write(out, std::string_view(buffer.data(), *n), ""); !s.ok()) return s;
  }
}

// Copies src into a partial copy beside dst, puts the synced copy in
// dst's place with a rename, syncs dst's folder and only then removes src.
// The users of dst's folder never see a part of the file under its name,
// and the one whole copy is on the disk before the other goes.
Status CopyAndRemove(const std::string& src, const std::string& dst) {
  FileSystem& fs = Files();
  Result<int> in = fs.Open(src, O_RDONLY, 0, "", FinalLink::kFollow);
  if (!in.ok()) return in.status();
  Result<struct stat> from = fs.StatOpen(*in, "");
  if (!from.ok()) {
    fs.CloseQuietly(*in);
    return from.status();
  }
  std::string partial;
  FileHold hold;  // until the copy has dst's name
  int out = CreatePartialCopy(dst, &partial, &hold);
  if (out < 0) {
    Status s = Errno(errno);
    fs.CloseQuietly(*in);
    return s;
  }
  Status status = CopyData(*in, out);
  fs.CloseQuietly(*in);
  if (status.ok()) status = fs.ChangeMode(out, from->st_mode & 0777, "");
  if (status.ok()) status = fs.Sync(out, "");
  // A write that the file system reports only at close must not cost the
  // source either.
  if (Status closed = fs.Close(out, ""); status.ok()) status = closed;
  if (status.ok()) status = fs.Rename(partial, dst, "");
  if (!status.ok()) {
    // The failure to report is the one above.
    (void)fs.Remove(partial, "");
    return status;
  }
  if (Status s = SyncFolderOf(dst); !s.ok()) return s;
  return fs.Remove(src, "");
}

Status RenameOrCopy(const std::string& src, const std::string& dst, bool durable) {
  if (durable) {
    // A file bound for another volume is copied and synced there; syncing
    // it here first would only write it twice.
    Result<struct stat> from = Files().Stat(src, FinalLink::kFollow, "");
    if (!from.ok()) return from.status();
    Result<struct stat> to = Files().Stat(Dir(dst), FinalLink::kFollow, "");
    if (!to.ok()) return to.status();
    if (from->st_dev != to->st_dev) return CopyAndRemove(src, dst);
    // The data must be on the disk before the name points at it, or a
    // power cut could leave an empty file under dst.
    if (Status s = Files().SyncFile(src, "", FinalLink::kFollow); !s.ok()) return s;
  }
  if (Status s = Files().Rename(src, dst, ""); !s.ok()) {
    // A temporary or backup folder on another volume: rename cannot cross it.
    if (s.os_error() == EXDEV) return CopyAndRemove(src, dst);
    return s;
  }
  if (durable) return SyncFolderOf(dst);
  return Status::OK();
}

}  // namespace

FileHold& FileHold::operator=(FileHold&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileHold::Release() {
  if (fd_ >= 0) {
    Held().Remove(fd_);
    Files().CloseQuietly(fd_);
  }
  fd_ = -1;
}

void RemoveHeldFiles() {
  if (const int64_t removed = Held().RemoveAll(); removed > 0) {
    logger.LogInfof("Removed {%d} files that transfers cut short were writing", removed);
  }
}

void RoomReservation::Release() {
  if (bytes_ == 0) return;
  Reservations& r = Reserved();
  std::lock_guard l(r.mu);
  uint64_t& reserved = r.bytes[volume_];
  reserved -= std::min(reserved, bytes_);
  if (reserved == 0) r.bytes.erase(volume_);
  bytes_ = 0;
}

int CreateHeldFile(const std::string& path, mode_t mode, FileHold* hold) {
  FileSystem& fs = Files();
  for (int i = 0; i < kHoldTries; ++i) {
    Result<int> opened = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL, mode, "");
    if (!opened.ok()) {
      errno = opened.status().os_error();
      return -1;
    }
    const int fd = *opened;
    auto fail = [&fs, fd](int err) {
      fs.CloseQuietly(fd);
      errno = err;
      return -1;
    };
    // The lock belongs to the open description, which the second
    // descriptor keeps open after the caller closes its own.
    if (Status s = fs.Lock(fd, LockWait::kWait, ""); !s.ok()) return fail(s.os_error());
    // A sweep that found the file before the lock was taken has removed
    // it: the name is free again for a new one.
    Result<struct stat> st = fs.StatOpen(fd, "");
    if (!st.ok()) return fail(st.status().os_error());
    if (st->st_nlink == 0) {
      fs.CloseQuietly(fd);
      continue;
    }
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return fail(errno);
    hold->Release();
    hold->fd_ = held;
    Held().Add(held, path);
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

void RemoveUnheldFiles(const std::string& folder, bool (*ours)(std::string_view name), std::string_view what) {
  Result<std::vector<std::string>> names = ListFolder(folder);
  if (!names.ok()) {
    if (!names.status().IsNotFound()) {
      logger.LogWarningf("Unable to look for %s in {%s}. Error: %s", what, folder, names.status());
    }
    return;
  }
  std::erase_if(*names, [&](const std::string& name) { return !ours(name); });
  // The names are opened relative to the folder that was listed.
  Result<int> opened = Files().Open(folder, O_RDONLY | O_DIRECTORY, 0, "open " + folder, FinalLink::kFollow);
  if (!opened.ok()) {
    logger.LogWarningf("Unable to look for %s in {%s}. Error: %s", what, folder, opened.status());
    return;
  }
  const int at = *opened;
  FileSystem& fs = Files();
  int64_t removed = 0, failed = 0;
  Status first_error;
  for (const std::string& name : *names) {
    // Not blocking: a pipe that bears such a name must not stop the sweep.
    Result<int> file = fs.OpenAt(at, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, "");
    if (!file.ok()) continue;
    const int fd = *file;
    // The entry must still be the file that was locked: a writer that
    // made its file again under the same name holds the new one.
    auto unheld = [&] {
      Result<struct stat> held = fs.StatOpen(fd, "");
      if (!held.ok() || !S_ISREG(held->st_mode) || !fs.Lock(fd, LockWait::kNoWait, "").ok()) return false;
      Result<struct stat> entry = fs.StatAt(at, name, "");
      return entry.ok() && SameFile(*entry, *held);
    };
    if (unheld()) {
      if (Status s = fs.RemoveAt(at, name, "remove " + Join(folder, name)); s.ok()) {
        ++removed;
      } else {
        ++failed;
        if (first_error.ok()) first_error = s;
      }
    }
    fs.CloseQuietly(fd);  // only now may a writer that waits for the lock see the file gone
  }
  fs.CloseQuietly(at);
  if (failed > 0) {
    logger.LogWarningf("Removed {%d} of {%d} %s from {%s}. Error: %s", removed, removed + failed, what, folder,
                       first_error);
  } else if (removed > 0) {
    logger.LogInfof("Removed {%d} %s from {%s}", removed, what, folder);
  }
}

Status CheckMoveFile(const std::string& src, const std::string& dst, RoomReservation* room) {
  if (room != nullptr) room->Release();
  const std::string folder = Dir(dst), src_folder = Dir(src);
  if (auto created = CreateFolderIfNotExist(folder); !created.ok()) return created.status();
  // What the permission bits do not tell: flags (an append-only folder
  // still takes new entries) and, below, the sticky bit.
  if (const int flags = InodeFlags(src_folder, true); flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) {
    return NotPermitted(src_folder, flags & FS_IMMUTABLE_FL ? "the folder is immutable" : "the folder is append-only");
  }
  if (InodeFlags(folder, true) & FS_IMMUTABLE_FL) return NotPermitted(folder, "the folder is immutable");
  // The move adds an entry to the one folder and takes it from the other.
  // (A folder on a read-only mount is not writable either.)
  FileSystem& fs = Files();
  for (const std::string& f : {folder, src_folder}) {
    if (Status s = fs.CheckAccess(f, W_OK | X_OK, f); !s.ok()) return s;
  }
  Result<struct stat> from = fs.Stat(src, FinalLink::kFollow, src);
  if (!from.ok()) return from.status();
  Result<struct stat> entry = fs.Stat(src, FinalLink::kRefuse, src);
  if (!entry.ok()) return entry.status();
  Result<struct stat> to = fs.Stat(folder, FinalLink::kFollow, folder);
  if (!to.ok()) return to.status();
  Result<struct stat> src_dir = fs.Stat(src_folder, FinalLink::kFollow, src_folder);
  if (!src_dir.ok()) return src_dir.status();
  if (Status s = CheckEntryLeaves(src, *src_dir, entry->st_uid, "the file"); !s.ok()) return s;
  if (Status s = CheckFileFlags(src, *entry, "the file"); !s.ok()) return s;
  if (Result<struct stat> old = fs.Stat(dst, FinalLink::kRefuse, ""); old.ok()) {
    if (Status s = CheckEntryLeaves(dst, *to, old->st_uid, "the file it would replace"); !s.ok()) return s;
    if (Status s = CheckFileFlags(dst, *old, "the file it would replace"); !s.ok()) return s;
  }

  if (from->st_dev == to->st_dev) return Status::OK();
  Reservations& reserved = Reserved();
  std::lock_guard l(reserved.mu);
  Result<struct statvfs> space = fs.StatVolume(folder, folder);
  if (!space.ok()) return space.status();
  const uint64_t block = space->f_frsize > 0 ? space->f_frsize : 1;
  const uint64_t needed = (static_cast<uint64_t>(from->st_size) + block - 1) / block * block;
  const auto taken = reserved.bytes.find(to->st_dev);
  const uint64_t free_bytes = static_cast<uint64_t>(space->f_bavail) * block;
  const uint64_t available = free_bytes - std::min(free_bytes, taken == reserved.bytes.end() ? 0 : taken->second);
  if (available < needed) {
    return Status::Error(Format("%s: %s (%d bytes free, %d needed)", folder, PosixError("", ENOSPC).message(),
                                available, needed));
  }
  if (room != nullptr && needed > 0) {
    reserved.bytes[to->st_dev] += needed;
    room->volume_ = to->st_dev;
    room->bytes_ = needed;
  }
  return Status::OK();
}

Status MoveToBackup(const std::string& src, const std::string& dst, std::string_view log_prefix) {
  const bool replaces = Files().Stat(dst, FinalLink::kRefuse, "").ok();
  Status moved = MoveFile(src, dst);
  if (moved.ok() && replaces) {
    logger.LogWarningf("%sBackup file {%s} was replaced by the file of the same name just sent", log_prefix, dst);
  }
  return moved;
}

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

bool SameFileState(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Status MoveSentFile(const std::string& src, const std::string& dst, const struct stat& sent,
                    std::string_view log_prefix, SentFile* outcome) {
  FileSystem& fs = Files();
  *outcome = SentFile::kMoved;
  const std::string aside = PartialCopyName(src);
  if (Status s = fs.RenameNoReplace(src, aside, ""); !s.ok()) {
    if (s.os_error() != ENOENT) return s;
    *outcome = SentFile::kVanished;
    return Status::OK();
  }
  Result<struct stat> taken = fs.Stat(aside, FinalLink::kFollow, "");
  if (!taken.ok() || !SameFileState(*taken, sent)) {
    // A new file came under the name after the sent one was checked.
    if (Status s = fs.RenameNoReplace(aside, src, ""); !s.ok()) {
      return Status::Error(Format("{%s} held a new file, which could not be put back and stays as {%s}: %s", src,
                                  aside, s.message()));
    }
    *outcome = SentFile::kReplaced;
    return Status::OK();
  }
  Status done = dst.empty() ? fs.Remove(aside, "") : MoveToBackup(aside, dst, log_prefix);
  if (!done.ok() && fs.Stat(aside, FinalLink::kRefuse, "").ok()) {
    // The sent file goes back to where it was; the failure is the one to
    // report.
    (void)fs.RenameNoReplace(aside, src, "");
  }
  return done;
}

}  // namespace qor
