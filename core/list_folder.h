// Listing the names in a local folder.
#pragma once

#include <string>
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

// The entries of folder, without "." and "..", sorted by name in byte
// order; the entries are neither followed nor examined. Errors: "open
// <folder>: <reason>" (NotFound when folder does not exist), "read
// <folder>: <reason>".
Result<std::vector<FolderEntry>> ListFolderEntries(const std::string& folder);

// The names of ListFolderEntries(folder), in its order and with its errors.
Result<std::vector<std::string>> ListFolder(const std::string& folder);

}  // namespace qor
