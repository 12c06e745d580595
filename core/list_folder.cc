/*
 * Reads a local folder with opendir and readdir, drops "." and "..", keeps each entry's folder
 * flag as readdir's d_type gives it, and sorts by name; ListFolder then keeps only the names.
 */
#include "core/list_folder.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

namespace qor {

Result<std::vector<FolderEntry>> ListFolderEntries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return PosixError("open " + folder, errno);
  std::vector<FolderEntry> entries;
  // readdir reports its failure only through errno.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") entries.push_back(FolderEntry{std::move(name), e->d_type == DT_DIR});
    // Cleared after each entry, so a non-zero errno after the loop can only come from the readdir
    // that ended it.
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return PosixError("read " + folder, err);
  // std::string comparison is byte order, so "B" sorts before "a".
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::vector<std::string>> ListFolder(const std::string& folder) {
  Result<std::vector<FolderEntry>> entries = ListFolderEntries(folder);
  if (!entries.ok()) return entries.status();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (FolderEntry& e : *entries) names.push_back(std::move(e.name));
  return names;
}

}  // namespace qor
