#include "core/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/app.h"
#include "core/format.h"
#include "core/paths.h"

namespace qor {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and every missing parent. A folder that appears meanwhile
// (another thread or process creating it) counts as success.
Status MakeFolders(const std::string& path) {
  if (IsFolder(path)) return Status::OK();
  // The parent is taken from the text as written, so "a/../b" creates "a"
  // before the kernel resolves "a/..".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeFolders(path.substr(0, slash)); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && IsFolder(path)) return Status::OK();
    return PosixError("mkdir " + path, err);
  }
  return Status::OK();
}

Result<std::string> CreateFolder(std::string_view shown, const std::string& path) {
  // The system would take the path only up to a NUL byte, another folder.
  if (path.find('\0') != std::string::npos) {
    return Status::Error(Format("unable to create folder {%s}. Error: %s", shown, "the name holds a NUL byte"));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    Status s = err == ENOENT ? MakeFolders(path) : PosixError("stat " + path, err);
    if (!s.ok()) return Status::Error(Format("unable to create folder {%s}. Error: %s", shown, s));
    return path;
  }
  if (!S_ISDIR(st.st_mode)) {
    return Status::Error(Format("provided folder {%s} is not a folder", shown));
  }
  return path;
}

}  // namespace

Result<std::string> CreateFolderIfNotExist(std::string_view folder) {
  return CreateFolder(folder, ExpandPath(folder));
}

std::string ResolveFolder(std::string_view folder) {
  std::string path = ExpandPath(folder);
  if (path.empty() || IsAbs(path)) return path;
  return Join(appPath, path);
}

Result<std::string> CreateResolvedFolderIfNotExist(std::string_view folder) {
  return CreateFolder(folder, ResolveFolder(folder));
}

std::string NormalizeFolderName(std::string_view name) {
  std::string out(name);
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
