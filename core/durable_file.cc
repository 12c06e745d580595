/*
 * Writes a file's new content under a random temporary name beside its final path, then makes it
 * last and puts it in place. Create tries names from the template until an exclusive open
 * succeeds. Commit syncs, closes, renames and syncs the folder. Discard, which the destructor also
 * runs, closes and removes whatever is still owned; fd_ at -1 and an empty temp_ mark what is
 * already released.
 */
#include "core/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/file_system.h"
#include "core/paths.h"
#include "core/random.h"

namespace qor {
namespace {

constexpr std::string_view kRandomPlaceholder = "XXXXXX";
constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// How many names Create tries before it gives up on EEXIST.
constexpr int kNameTries = 100;

std::string RandomName(std::string_view temp_template) {
  std::string name(temp_template);
  // Only the last "XXXXXX" is replaced. A template without one comes back unchanged, so every try
  // in Create opens the same name.
  const size_t at = name.rfind(kRandomPlaceholder);
  if (at == std::string::npos) return name;
  // randomSource is shared, so each draw is taken under its mutex.
  std::lock_guard lock(randomSourceMutex);
  for (size_t i = 0; i < kRandomPlaceholder.size(); ++i) {
    name[at + i] = kNameLetters[randomSource() % kNameLetters.size()];
  }
  return name;
}

}  // namespace

Result<ReplacingFile> ReplacingFile::Create(std::string path, std::string_view temp_template, mode_t mode,
                                            ModeRule rule) {
  for (int attempt = 1;; ++attempt) {
    std::string temp = RandomName(temp_template);
    // Owner only until the mode is set below, when it is exact.
    const mode_t first = rule == ModeRule::kExact ? 0600 : mode;
    Result<int> fd = Files().Open(temp, O_WRONLY | O_CREAT | O_EXCL, first, "open " + path);
    if (!fd.ok()) {
      // Only a name collision is retried, up to kNameTries opens in all; the last EEXIST is
      // returned.
      if (fd.status().os_error() == EEXIST && attempt < kNameTries) continue;
      return fd.status();
    }
    ReplacingFile file(std::move(path), std::move(temp), *fd);
    if (rule == ModeRule::kExact) {
      // Returning here destroys file, and its Discard removes the temporary file just created.
      if (Status s = Files().ChangeMode(file.fd_, mode, "chmod " + file.path_); !s.ok()) return s;
    }
    return file;
  }
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_) {
  // The moved-from object's destructor still runs Discard, so it must own neither the descriptor
  // nor the name.
  other.fd_ = -1;
  other.temp_.clear();
}

Status ReplacingFile::Commit() {
  FileSystem& fs = Files();
  Status s = fs.Sync(fd_, "sync " + path_);
  Status closed = fs.Close(fd_, "close " + path_);
  // The descriptor is released even when close fails, so Discard must not close it a second time.
  fd_ = -1;
  // A write that the file system reports only at close fails the commit too.
  if (s.ok()) s = closed;
  if (s.ok()) s = fs.Rename(temp_, path_, "rename " + path_);
  if (!s.ok()) {
    Discard();
    return s;
  }
  // After the rename the temporary name belongs to nobody; clearing it keeps Discard from
  // unlinking a file that later takes it. A failed folder sync is still reported, though path
  // already holds the new content.
  temp_.clear();
  return fs.SyncFolder(Dir(path_), "sync " + Dir(path_));
}

void ReplacingFile::Discard() {
  if (fd_ >= 0) Files().CloseQuietly(fd_);
  fd_ = -1;
  // What was never committed has nobody to report its removal to.
  if (!temp_.empty()) (void)Files().Remove(temp_, "");
  temp_.clear();
}

Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  Result<ReplacingFile> file = ReplacingFile::Create(path, path + ".XXXXXX", mode, ModeRule::kExact);
  if (!file.ok()) return file.status();
  // A failed write returns through file's destructor, which discards the temporary file.
  if (Status s = Files().Write(file->fd(), text, "write " + path); !s.ok()) return s;
  return file->Commit();
}

}  // namespace qor
