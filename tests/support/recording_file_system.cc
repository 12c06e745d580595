/*
 * Each override forwards to FileSystem and records a Step through Record only when that call
 * succeeds; Record appends under mu_ and then tells the watcher. Open and OpenAt remember which
 * path each descriptor came from and Close forgets it, so PathOf and PathAt can name the files
 * behind later writes, syncs and calls relative to an open folder. In takes a copy of all steps
 * and rewrites those inside one folder relative to it.
 */
#include "support/recording_file_system.h"

#include <fcntl.h>

#include <optional>

namespace qor::testing {

Result<int> RecordingFileSystem::Open(const std::string& path, int flags, mode_t mode, std::string_view context,
                                      FinalLink link) {
  Result<int> fd = FileSystem::Open(path, flags, mode, context, link);
  if (fd.ok()) {
    std::lock_guard lock(mu_);
    // Keeping the path lets later Write, WriteAt and Sync calls, which get only the descriptor,
    // record the file's name.
    open_[*fd] = path;
  }
  return fd;
}

Status RecordingFileSystem::Write(int fd, std::string_view data, std::string_view context) {
  Status s = FileSystem::Write(fd, data, context);
  if (s.ok()) Record("write", PathOf(fd));
  return s;
}

Status RecordingFileSystem::WriteAt(int fd, std::string_view data, off_t offset, std::string_view context) {
  Status s = FileSystem::WriteAt(fd, data, offset, context);
  if (s.ok()) Record("write", PathOf(fd));
  return s;
}

Status RecordingFileSystem::Sync(int fd, std::string_view context) {
  Status s = FileSystem::Sync(fd, context);
  if (s.ok()) Record("sync", PathOf(fd));
  return s;
}

Status RecordingFileSystem::Close(int fd, std::string_view context) {
  {
    // Forgotten before the real close: after it, another thread may be handed the same number by
    // Open, and erasing then would drop that file's fresh entry.
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  return FileSystem::Close(fd, context);
}

Status RecordingFileSystem::SyncFolder(const std::string& folder, std::string_view context) {
  Status s = FileSystem::SyncFolder(folder, context);
  if (s.ok()) Record("sync folder", folder);
  return s;
}

Status RecordingFileSystem::Rename(const std::string& from, const std::string& to, std::string_view context) {
  Status s = FileSystem::Rename(from, to, context);
  if (s.ok()) Record("rename", from + " -> " + to);
  return s;
}

Status RecordingFileSystem::RenameNoReplace(const std::string& from, const std::string& to,
                                            std::string_view context) {
  Status s = FileSystem::RenameNoReplace(from, to, context);
  if (s.ok()) Record("rename", from + " -> " + to);
  return s;
}

Status RecordingFileSystem::Remove(const std::string& path, std::string_view context) {
  Status s = FileSystem::Remove(path, context);
  if (s.ok()) Record("remove", path);
  return s;
}

Result<int> RecordingFileSystem::OpenAt(int dir, const std::string& name, int flags, mode_t mode,
                                        std::string_view context) {
  Result<int> fd = FileSystem::OpenAt(dir, name, flags, mode, context);
  if (fd.ok()) {
    // Resolved before taking mu_, because PathAt locks it through PathOf and std::mutex is not
    // recursive.
    const std::string path = PathAt(dir, name);
    std::lock_guard lock(mu_);
    open_[*fd] = path;
  }
  return fd;
}

Status RecordingFileSystem::MakeFolderAt(int dir, const std::string& name, mode_t mode, std::string_view context) {
  Status s = FileSystem::MakeFolderAt(dir, name, mode, context);
  if (s.ok()) Record("make folder", PathAt(dir, name));
  return s;
}

Status RecordingFileSystem::RemoveAt(int dir, const std::string& name, std::string_view context) {
  Status s = FileSystem::RemoveAt(dir, name, context);
  if (s.ok()) Record("remove", PathAt(dir, name));
  return s;
}

Steps RecordingFileSystem::All() const {
  std::lock_guard lock(mu_);
  return steps_;
}

Steps RecordingFileSystem::In(const std::string& folder) const {
  auto inside = [&](std::string path) -> std::optional<std::string> {
    if (path == folder) return ".";
    // The "/" after folder keeps a sibling out: with folder /t, the path /t2/x does not match.
    if (path.starts_with(folder + "/")) return path.substr(folder.size() + 1);
    return std::nullopt;
  };
  Steps out;
  for (const Step& step : All()) {
    if (step.what == "rename") {
      const size_t arrow = step.path.find(" -> ");
      // Each side is cut on its own. With folder /t, "/t/a.tmp -> /t/a" becomes "a.tmp -> a", and
      // "/t/x -> /o/y" becomes "x -> /o/y", keeping its outside side whole.
      auto from = inside(step.path.substr(0, arrow)), to = inside(step.path.substr(arrow + 4));
      if (from || to) {
        out.push_back({step.what, from.value_or(step.path.substr(0, arrow)) + " -> " +
                                      to.value_or(step.path.substr(arrow + 4))});
      }
    } else if (auto path = inside(step.path)) {
      // Writes to other files may have come between two to this one.
      if (step.what == "write" && !out.empty() && out.back() == Step{step.what, *path}) continue;
      out.push_back({step.what, *path});
    }
  }
  return out;
}

void RecordingFileSystem::Record(std::string what, std::string path) {
  Step step{std::move(what), std::move(path)};
  {
    std::lock_guard lock(mu_);
    // A write that repeats the last step is dropped, so a run of Write calls to one file with
    // nothing between them is one step.
    if (step.what == "write" && !steps_.empty() && steps_.back() == step) return;
    steps_.push_back(step);
  }
  // Called after mu_ is released, so a watcher may call All or In without deadlocking.
  if (watch_) watch_(step);
}

std::string RecordingFileSystem::PathOf(int fd) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(fd);
  // A descriptor not opened through this object shows as "fd N", for example "fd 7".
  return it == open_.end() ? "fd " + std::to_string(fd) : it->second;
}

std::string RecordingFileSystem::PathAt(int dir, const std::string& name) const {
  // AT_FDCWD means the working folder, so the name is recorded as given. A folder of "/" gives
  // "/name" rather than "//name".
  if (dir == AT_FDCWD) return name;
  const std::string folder = PathOf(dir);
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace qor::testing
