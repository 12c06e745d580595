#include "core/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/accounts.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"

namespace qor {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own bound
constexpr mode_t kFolderMode = 0755;

bool Trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// What a walk finds wrong with one entry on the way, and how to mend it.
struct Finding {
  std::string path;    // the entry judged
  std::string reason;  // the text of the refusal
  std::string bits;    // for chmod: "g", "o" or "go"; empty when the write bits are not the fault
  bool owner = false;  // another account owns or controls the entry
  uid_t uid = 0;       // that account
};

// The write bits of st that let accounts other than its owner in: "o"
// for others, "g" for a group that is not the owner's alone.
std::string ForeignWriteBits(const struct stat& st) {
  std::string bits;
  if ((st.st_mode & S_IWGRP) != 0 && !GroupIsPrivateTo(st.st_gid, st.st_uid)) bits += "g";
  if ((st.st_mode & S_IWOTH) != 0) bits += "o";
  return bits;
}

// path as one word of a shell command line.
std::string ShellWord(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
    if (!safe) plain = false;
  }
  if (plain) return path;
  std::string word = "'";
  for (char c : path) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

// The refusal of findings: their reasons, then the commands that mend the
// write bits and, with accounts set, the way out for what other accounts
// own.
std::string Refusal(const std::vector<Finding>& findings, bool accounts) {
  std::string text;
  std::vector<std::string> order;                    // chmod modes, in the order first met
  std::map<std::string, std::vector<std::string>> chmod;  // mode -> paths
  std::vector<uid_t> owners;
  for (const Finding& f : findings) {
    if (!text.empty()) text += "; ";
    text += f.reason;
    if (!f.bits.empty()) {
      const std::string mode = f.bits + "-w";
      if (chmod[mode].empty()) order.push_back(mode);
      chmod[mode].push_back(ShellWord(f.path));
    }
    if (f.owner && std::find(owners.begin(), owners.end(), f.uid) == owners.end()) owners.push_back(f.uid);
  }
  std::string mend;
  for (const std::string& mode : order) {
    mend += mend.empty() ? "chmod " : " and chmod ";
    mend += mode;
    for (const std::string& path : chmod[mode]) mend += " " + path;
  }
  if (!mend.empty()) text += "; to mend: " + mend;
  if (accounts && !owners.empty()) {
    std::string names;
    for (uid_t uid : owners) names += (names.empty() ? "" : " or ") + AccountName(uid);
    text += "; run qor as " + names + ", or make root the owner";
  }
  return text;
}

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

// What a walk judges besides the way itself.
struct Policy {
  bool make = false;         // make missing folders
  bool judge_way = true;     // the folder rule on the folders on the way
  bool judge_links = false;  // every link met must belong to a trusted account
  bool judge_end = false;    // the place itself: a trusted owner, nobody else writes it
  bool end_is_file = false;  // the place may be a file
  bool need_folder = false;  // a place that cannot be a folder is an error
};

// One walk along a path, holding an open descriptor of each folder it went
// through, so that every look at an entry is made inside the very folder
// that was judged, whatever its path leads to meanwhile.
class FolderWalk {
 public:
  FolderWalk(std::string_view shown, Policy policy) : shown_(shown), policy_(policy) {}
  ~FolderWalk() {
    for (const Level& level : levels_) fs_.CloseQuietly(level.fd);
  }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // What was found wrong; Run succeeds with findings, which refuse the
  // path. An error of Run is one that no finding describes (a folder that
  // could not be made or opened, a loop).
  const std::vector<Finding>& findings() const { return findings_; }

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
      bool sticky_shared = false;
      if (policy_.judge_way) {
        if (!Trusted(at.st.st_uid)) {
          // Whatever lies below is that account's to change: the walk ends.
          return Found(at.path,
                       Format("{%s} belongs to %s, which may rename its entries", at.path,
                              DescribeAccount(at.st.st_uid)),
                       "", at.st.st_uid);
        }
        // Who else belongs to the group is looked up only where it decides
        // (the accounts of a folder such as /tmp may all write it anyway).
        const mode_t mode = at.st.st_mode;
        if ((mode & S_ISVTX) != 0) {
          sticky_shared = (mode & S_IWOTH) != 0 ||
                          ((mode & S_IWGRP) != 0 && !GroupIsPrivateTo(at.st.st_gid, at.st.st_uid));
        } else if (const std::string bits = (mode & (S_IWGRP | S_IWOTH)) != 0 ? ForeignWriteBits(at.st) : "";
                   !bits.empty()) {
          if (bits.find('o') != std::string::npos) {
            Add(at.path, Format("every account may rename entries in {%s} (writable by all, no sticky bit)", at.path),
                bits);
          } else {
            Add(at.path,
                Format("the accounts of %s may rename entries in {%s} (writable by its group, no sticky bit)",
                       DescribeGroup(at.st.st_gid), at.path),
                bits);
          }
        }
      }

      Result<struct stat> st = fs_.StatAt(at.fd, name, "lstat " + entry);
      bool made = false;
      if (!st.ok()) {
        // Nothing is made on a path that is refused already.
        if (!policy_.make || !findings_.empty()) return Status::OK();
        if (st.status().os_error() != ENOENT) return Unusable(st.message());
        Status s = fs_.MakeFolderAt(at.fd, name, kFolderMode, "mkdir " + entry);
        if (!s.ok() && s.os_error() != EEXIST) return Unusable(s.message());
        made = s.ok();
        // Looked at again, whoever made it: inside a shared folder another
        // account may have taken the name first.
        st = fs_.StatAt(at.fd, name, "lstat " + entry);
        if (!st.ok()) return Unusable(st.message());
      }
      if (sticky_shared && !Trusted(st->st_uid)) {
        return Found(entry,
                     Format("{%s} in the shared folder {%s} belongs to %s", entry, at.path,
                            DescribeAccount(st->st_uid)),
                     "", st->st_uid);
      }

      if (S_ISLNK(st->st_mode)) {
        if (policy_.judge_links && !Trusted(st->st_uid)) {
          return Found(entry, Format("{%s} is a link of %s", entry, DescribeAccount(st->st_uid)), "",
                       st->st_uid);
        }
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
        if (pending.empty() && policy_.end_is_file) {
          if (policy_.judge_end) JudgeEnd(entry, *st);
          return Status::OK();
        }
        if (!policy_.make && !policy_.need_folder) return Status::OK();
        if (!findings_.empty()) return Status::OK();
        if (pending.empty()) return Status::Error(Format("provided folder {%s} is not a folder", shown_));
        return Status::Error(Format("unable to create folder {%s}. Error: %s", shown_,
                                    PosixError("mkdir " + target_, ENOTDIR).message()));
      }
      if (Status s = Enter(entry, at.fd, name, made); !s.ok()) {
        return policy_.make ? s : Status::OK();
      }
      // What was opened must be what was judged: a swap in between is
      // possible only for an account trusted anyway, but then the walk
      // would go on in a folder nobody looked at.
      const struct stat& opened = levels_.back().st;
      if (!SameFile(opened, *st)) {
        return Refuse(Format("{%s} was replaced while it was being checked", entry));
      }
    }
    if (policy_.judge_end) JudgeEnd(levels_.back().path, levels_.back().st);
    return Status::OK();
  }

 private:
  struct Level {
    std::string path;  // the real path: no link in it
    int fd = -1;
    struct stat st {};
  };

  // Opens the folder name inside dir as the next level. A folder this walk
  // made is opened for reading, which the change of its mode needs; the
  // others only as a place, which needs no read permission.
  Status Enter(const std::string& path, int dir, const std::string& name, bool made) {
    const int flags = (made ? O_RDONLY : O_PATH) | O_DIRECTORY;
    Result<int> fd = fs_.OpenAt(dir, name, flags, 0, "open " + path);
    if (!fd.ok()) return Unusable(fd.message());
    levels_.push_back(Level{path, *fd, {}});
    Result<struct stat> st = fs_.StatOpen(*fd, "stat " + path);
    if (!st.ok()) return Unusable(st.message());
    // A file system may give the folder more than the mode asked for (one
    // mounted with a folder mode of its own): left writable by others, the
    // folder would be refused by this walk's next step, or changed by them.
    if (made && (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      const mode_t mode = st->st_mode & 07777 & ~(S_IWGRP | S_IWOTH);
      if (Status s = fs_.ChangeMode(*fd, mode, "chmod " + path); !s.ok()) return Unusable(s.message());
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

  // The place itself, at the end of the way.
  void JudgeEnd(const std::string& path, const struct stat& st) {
    if (!Trusted(st.st_uid)) {
      (void)Found(path, Format("{%s} belongs to %s", path, DescribeAccount(st.st_uid)), "", st.st_uid);
      return;
    }
    // Others may add entries to a folder with the sticky bit, but may not
    // rename or remove those of this account.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return;
    const std::string bits = ForeignWriteBits(st);
    if (bits.empty()) return;
    if (bits.find('o') != std::string::npos) {
      Add(path, Format("{%s} is writable by every account", path), bits);
    } else {
      Add(path, Format("{%s} is writable by the accounts of %s", path, DescribeGroup(st.st_gid)), bits);
    }
  }

  void Add(const std::string& path, std::string reason, std::string bits) {
    findings_.push_back(Finding{path, std::move(reason), std::move(bits), false, 0});
  }

  // A finding about what another account owns; the walk ends with it.
  Status Found(const std::string& path, std::string reason, std::string bits, uid_t uid) {
    findings_.push_back(Finding{path, std::move(reason), std::move(bits), true, uid});
    return Status::OK();
  }

  Status Refuse(const std::string& reason) const {
    return Status::Error(Format("folder {%s} is refused: %s", shown_, reason));
  }

  // A folder that could not be looked at or made: refused by a check,
  // reported as not made by a walk that makes folders.
  Status Unusable(const std::string& reason) const {
    if (!policy_.make) return Refuse(reason);
    return Status::Error(Format("unable to create folder {%s}. Error: %s", shown_, reason));
  }

  FileSystem& fs_ = Files();
  const std::string shown_;
  const Policy policy_;
  std::string target_;              // the absolute path walked
  std::vector<Level> levels_;       // from "/" down to the folder reached so far
  std::vector<Finding> findings_;  // what refuses the path, in the order found
};

// Walks path for a folder shown as shown under policy.
Status WalkFolder(std::string_view shown, const std::string& path, Policy policy, bool accounts) {
  FolderWalk walk(shown, policy);
  if (Status s = walk.Run(path); !s.ok()) return s;
  if (walk.findings().empty()) return Status::OK();
  return Status::Error(Format("folder {%s} is refused: %s", shown, Refusal(walk.findings(), accounts)));
}

Policy OwnFolderPolicy(bool make) {
  Policy p;
  p.make = make;
  p.judge_links = true;
  p.judge_end = true;
  p.need_folder = true;
  return p;
}

}  // namespace

Status CheckFolderNotRedirectable(std::string_view folder) {
  return WalkFolder(folder, std::string(folder), Policy{}, false);
}

Status MakeFolderNotRedirectable(std::string_view shown, const std::string& path) {
  Policy p;
  p.make = true;
  return WalkFolder(shown, path, p, false);
}

Status CheckOwnPlaces(std::string_view prefix, const std::vector<OwnPlace>& places) {
  std::vector<Finding> findings;
  std::set<std::string> named;
  for (const OwnPlace& place : places) {
    Policy p;
    p.judge_links = true;
    p.judge_end = true;
    p.end_is_file = place.kind == PlaceKind::kFile;
    FolderWalk walk(place.path, p);
    if (Status s = walk.Run(place.path); !s.ok()) return s;
    for (const Finding& f : walk.findings()) {
      if (named.insert(f.path).second) findings.push_back(f);
    }
  }
  if (findings.empty()) return Status::OK();
  return Status::Error(Format("%s is refused: %s", prefix, Refusal(findings, true)));
}

Status MakeOwnFolder(std::string_view shown, const std::string& path) {
  return WalkFolder(shown, path, OwnFolderPolicy(true), false);
}

Status CheckOwnFolder(std::string_view shown, const std::string& path) {
  return WalkFolder(shown, path, OwnFolderPolicy(false), false);
}

Status CheckLinksOwned(const std::string& path) {
  Policy p;
  p.judge_way = false;
  p.judge_links = true;
  p.end_is_file = true;
  FolderWalk walk(path, p);
  if (Status s = walk.Run(path); !s.ok()) return Status::OK();  // the read that follows says why
  if (walk.findings().empty()) return Status::OK();
  return Status::Error(walk.findings().front().reason);
}

}  // namespace qor
