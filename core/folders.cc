#include "core/folders.h"

#include <cerrno>

#include "core/app.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/safe_path.h"

namespace qor {
namespace {

Status NoFolder(std::string_view shown) {
  return Status::Error(Format("unable to create folder {%s}. Error: %s", shown, PosixError("mkdir ", ENOENT)));
}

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

std::string ResolveFolder(std::string_view folder) {
  std::string path = ExpandPath(folder);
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
