/*
 * Turns a configured folder text into a path, then creates or checks that folder.
 * CreateFolderIfNotExist uses the expanded text as given. CreateResolvedFolderIfNotExist first
 * passes it through ResolveFolder, which anchors a relative result at appPath. Both reach
 * CreateFolder, which applies MakeOwnFolder or MakeFolderNotRedirectable. CheckFolderCanBeMade
 * walks up from the cleaned path to the deepest entry that exists, creates nothing, and words its
 * errors as a creation would.
 */
#include "core/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/app.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/safe_path.h"

namespace qor {
namespace {

// The error for an empty path, worded as if mkdir had failed with ENOENT.
Status NoFolder(std::string_view shown) {
  return Status::Error(Format("unable to create folder {%s}. Error: %s", shown, PosixError("mkdir ", ENOENT)));
}

// shown appears only in messages; own selects MakeOwnFolder's stricter judgement over
// MakeFolderNotRedirectable.
Result<std::string> CreateFolder(std::string_view shown, const std::string& path, bool own) {
  // The walk would start from the working directory, which exists.
  if (path.empty()) return NoFolder(shown);
  if (Status s = own ? MakeOwnFolder(shown, path) : MakeFolderNotRedirectable(shown, path); !s.ok()) return s;
  return path;
}

}  // namespace

Result<std::string> CreateFolderIfNotExist(std::string_view folder) {
  return CreateFolder(folder, ExpandPath(folder), false);
}

Status CheckFolderCanBeMade(std::string_view folder) {
  const std::string path = ExpandPath(folder);
  auto unable = [folder](const std::string& reason) {
    return Status::Error(Format("unable to create folder {%s}. Error: %s", folder, reason));
  };
  if (path.empty()) return unable(PosixError("mkdir ", ENOENT).message());
  if (path.find('\0') != std::string::npos) return unable("the name holds a NUL byte");
  const std::string target = Clean(path);
  FileSystem& fs = Files();
  // at climbs from target towards the root, one Dir step per ENOENT, until an entry exists. For
  // example, with target /a/b/c and only /a present, /a/b/c and /a/b give ENOENT and /a decides
  // the result.
  for (std::string at = target;;) {
    Result<struct stat> st = fs.Stat(at, FinalLink::kFollow, at);
    if (!st.ok()) {
      // Said as the making of the folder would say it.
      if (st.status().os_error() == ENOTDIR) return unable(PosixError("mkdir " + target, ENOTDIR).message());
      if (st.status().os_error() != ENOENT) return unable(st.message());
      const std::string up = Dir(at);
      // "/" and "." always exist; a path that names neither ends there.
      if (up == at) return unable(st.message());
      at = up;
      continue;
    }
    // An existing entry that is not a folder gives "not a folder" only when it is the target
    // itself; if it is an ancestor, the mkdir ENOTDIR text is reported instead.
    if (!S_ISDIR(st->st_mode)) {
      if (at == target) return Status::Error(Format("provided folder {%s} is not a folder", folder));
      return unable(PosixError("mkdir " + target, ENOTDIR).message());
    }
    // Adding an entry to a folder needs both write and search permission, so the deepest existing
    // folder is checked for both.
    if (Status s = fs.CheckAccess(at, W_OK | X_OK, at); !s.ok()) {
      if (at == target) {
        return Status::Error(Format("folder {%s} does not take new files. Error: %s", folder, s.message()));
      }
      return unable(s.message());
    }
    return Status::OK();
  }
}

std::string ResolveFolder(std::string_view folder) {
  std::string path = ExpandPath(folder);
  // Empty and absolute paths come back as they are; only a relative path is joined to appPath.
  if (path.empty() || IsAbs(path)) return path;
  return Join(appPath, path);
}

Result<std::string> CreateResolvedFolderIfNotExist(std::string_view folder) {
  return CreateFolder(folder, ResolveFolder(folder), true);
}

Status CheckResolvedFolder(std::string_view folder) {
  const std::string path = ResolveFolder(folder);
  if (path.empty()) return NoFolder(folder);
  return CheckOwnFolder(folder, path);
}

std::string NormalizeFolderName(std::string_view name) {
  std::string out(name);
  // Replaces bytes in place; bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they
  // never match a case.
  for (char& c : out) {
    switch (c) {
      case ' ': case '/': case '\\': case '?': case '<':
      case '>': case '"': case ':': case '|': case '*':
        c = '_';
        break;
      default: break;
    }
  }
  return out;
}

}  // namespace qor
