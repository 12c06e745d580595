#include "core/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/app.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"

namespace qor {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own bound
constexpr mode_t kFolderMode = 0755;

// The accounts that may change the folders on the way to a folder in use.
class Trusted {
 public:
  Trusted() : self_(::geteuid()) {
    if (std::optional<FileOwner> owner = ApplicationFolderOwner()) application_ = owner->uid;
  }
  bool Has(uid_t uid) const { return uid == 0 || uid == self_ || (application_ && uid == *application_); }

 private:
  uid_t self_;
  std::optional<uid_t> application_;
};

// Pushes the elements of path onto pending so that the first one is popped
// first.
void PushElements(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> elements;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) elements.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  pending.insert(pending.end(), elements.rbegin(), elements.rend());
}

Result<std::string> WorkingDirectory() {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return PosixError("getcwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return cwd;
}

// One walk along a path, holding an open descriptor of each folder it went
// through, so that every look at an entry is made inside the very folder
// that was judged, whatever its path leads to meanwhile.
class FolderWalk {
 public:
  FolderWalk(std::string_view shown, bool make) : shown_(shown), make_(make) {}
  ~FolderWalk() {
    for (const Level& level : levels_) fs_.CloseQuietly(level.fd);
  }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  Status Run(std::string path) {
    if (path.find('\0') != std::string::npos) return Unusable("the name holds a NUL byte");
    if (!IsAbs(path)) {
      Result<std::string> cwd = WorkingDirectory();
      if (!cwd.ok()) return Unusable(cwd.message());
      path = *cwd + "/" + path;
    }
    target_ = path;
    if (Status s = Enter("/", AT_FDCWD, "/", false); !s.ok()) return s;
    std::vector<std::string> pending;
    PushElements(path, pending);
    int links = 0;
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      if (name == ".") continue;
      if (name == "..") {
        // Back to the folder the walk came through.
        if (levels_.size() > 1) Leave();
        continue;
      }
      const Level& at = levels_.back();
      const std::string entry = Join(at.path, name);
      if (!trusted_.Has(at.st.st_uid)) {
        return Refuse(Format("{%s} belongs to another account (uid %d), which may rename its entries", at.path,
                             static_cast<int64_t>(at.st.st_uid)));
      }
      const bool shared = (at.st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      if (shared && (at.st.st_mode & S_ISVTX) == 0) {
        if ((at.st.st_mode & S_IWOTH) != 0) {
          return Refuse(Format("every account may rename entries in {%s} (writable by all, no sticky bit)", at.path));
        }
        return Refuse(Format("the accounts of group %d may rename entries in {%s} (writable by its group, no sticky "
                             "bit)",
                             static_cast<int64_t>(at.st.st_gid), at.path));
      }

      Result<struct stat> st = fs_.StatAt(at.fd, name, "lstat " + entry);
      bool made = false;
      if (!st.ok()) {
        if (!make_) return Status::OK();
        if (st.status().os_error() != ENOENT) return Unusable(st.message());
        Status s = fs_.MakeFolderAt(at.fd, name, kFolderMode, "mkdir " + entry);
        if (!s.ok() && s.os_error() != EEXIST) return Unusable(s.message());
        made = s.ok();
        // Looked at again, whoever made it: inside a shared folder another
        // account may have taken the name first.
        st = fs_.StatAt(at.fd, name, "lstat " + entry);
        if (!st.ok()) return Unusable(st.message());
      }
      if (shared && !trusted_.Has(st->st_uid)) {
        return Refuse(Format("{%s} in the shared folder {%s} belongs to another account (uid %d)", entry, at.path,
                             static_cast<int64_t>(st->st_uid)));
      }

      if (S_ISLNK(st->st_mode)) {
        if (++links > kMaxLinks) return Refuse(PosixError("", ELOOP).message());
        Result<std::string> link = fs_.ReadLinkAt(at.fd, name, "readlink " + entry);
        if (!link.ok()) return Refuse(link.message());
        // An absolute target starts again from the root; a relative one
        // goes on from the folder that holds the link.
        if (IsAbs(*link)) {
          while (levels_.size() > 1) Leave();
        }
        PushElements(*link, pending);
        continue;
      }
      if (!S_ISDIR(st->st_mode)) {
        if (!make_) return Status::OK();
        if (pending.empty()) return Status::Error(Format("provided folder {%s} is not a folder", shown_));
        return Unusable(PosixError("mkdir " + target_, ENOTDIR).message());
      }
      if (Status s = Enter(entry, at.fd, name, made); !s.ok()) {
        return make_ ? s : Status::OK();
      }
      // What was opened must be what was judged: a swap in between is
      // possible only for an account trusted anyway, but then the walk
      // would go on in a folder nobody looked at.
      const struct stat& opened = levels_.back().st;
      if (!SameFile(opened, *st)) {
        return Refuse(Format("{%s} was replaced while it was being checked", entry));
      }
    }
    return Status::OK();
  }

 private:
  struct Level {
    std::string path;  // the real path: no link in it
    int fd = -1;
    struct stat st {};
  };

  // Opens the folder name inside dir as the next level. A folder this walk
  // made is opened for reading, which the change of owner needs; the others
  // only as a place, which needs no read permission.
  Status Enter(const std::string& path, int dir, const std::string& name, bool made) {
    const int flags = (made ? O_RDONLY : O_PATH) | O_DIRECTORY;
    Result<int> fd = fs_.OpenAt(dir, name, flags, 0, "open " + path);
    if (!fd.ok()) return Unusable(fd.message());
    levels_.push_back(Level{path, *fd, {}});
    Result<struct stat> st = fs_.StatOpen(*fd, "stat " + path);
    if (!st.ok()) return Unusable(st.message());
    if (made) {
      // A umask that lets the group write would have the walk refuse the
      // folder it has just made.
      if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        const mode_t mode = st->st_mode & 07777 & ~(S_IWGRP | S_IWOTH);
        if (Status s = fs_.ChangeMode(*fd, mode, "chmod " + path); !s.ok()) return Unusable(s.message());
      }
      GiveToApplicationOwner(*fd, path);
      st = fs_.StatOpen(*fd, "stat " + path);
      if (!st.ok()) return Unusable(st.message());
    }
    levels_.back().st = *st;
    return Status::OK();
  }

  void Leave() {
    fs_.CloseQuietly(levels_.back().fd);
    levels_.pop_back();
  }

  Status Refuse(const std::string& reason) const {
    return Status::Error(Format("folder {%s} is refused: %s", shown_, reason));
  }

  // A folder that could not be looked at or made: refused by a check,
  // reported as not made by a walk that makes folders.
  Status Unusable(const std::string& reason) const {
    if (!make_) return Refuse(reason);
    return Status::Error(Format("unable to create folder {%s}. Error: %s", shown_, reason));
  }

  FileSystem& fs_ = Files();
  const Trusted trusted_;
  const std::string shown_;
  const bool make_;
  std::string target_;         // the absolute path walked
  std::vector<Level> levels_;  // from "/" down to the folder reached so far
};

}  // namespace

Status CheckFolderNotRedirectable(std::string_view folder) {
  FolderWalk walk(folder, false);
  return walk.Run(std::string(folder));
}

Status MakeFolderNotRedirectable(std::string_view shown, const std::string& path) {
  FolderWalk walk(shown, true);
  return walk.Run(path);
}

}  // namespace qor
