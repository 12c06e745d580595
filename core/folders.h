// The program's local folders: expanding "$Path" in a configured folder,
// creating the folder, and making a name fit to be one element of a local
// path.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// Expands "$Path" in folder and makes sure the folder exists, creating it
// and its missing parents with mode 0755, one level at a time inside
// folders that passed the folder rule (MakeFolderNotRedirectable in
// core/safe_path.h). Returns the expanded path. A relative result is taken
// relative to the working directory. Errors, which name folder as given
// ("$Path" unexpanded):
//   "folder {<folder>} is refused: <reason>"
//   "unable to create folder {<folder>}. Error: <reason>"
//   "provided folder {<folder>} is not a folder"
// Two threads creating the same folder at once both succeed. A folder
// whose name holds a NUL byte cannot be created.
Result<std::string> CreateFolderIfNotExist(std::string_view folder);

// Whether CreateFolderIfNotExist(folder) could make folder now, and files
// could then be put into it, without making anything: "$Path" is expanded
// (a relative folder is taken from the working directory), and the folder,
// or else the deepest of its parents that exists, must be a folder that
// this process may write and enter (not on a read-only mount, not
// immutable). The folder rule (core/safe_path.h) is not judged here.
// Errors, which name folder as given:
//   "provided folder {<folder>} is not a folder"
//   "folder {<folder>} does not take new files. Error: <reason>"
//   "unable to create folder {<folder>}. Error: <reason>"
Status CheckFolderCanBeMade(std::string_view folder);

// The path of one of the program's own folders (logs, temporary, keys):
// folder with "$Path" expanded and, when the result is relative, joined to
// appPath, so that these folders never depend on the working directory.
// The empty text stays empty.
std::string ResolveFolder(std::string_view folder);

// CreateFolderIfNotExist for one of the program's own folders: creates
// ResolveFolder(folder) and returns it. The folder itself is judged too
// (MakeOwnFolder in core/safe_path.h): it must belong to root or this
// process's account and be writable by no other account. Errors name
// folder as given.
Result<std::string> CreateResolvedFolderIfNotExist(std::string_view folder);

// For a value about to be saved as one of the program's own folders: the
// judgement of CreateResolvedFolderIfNotExist without making anything
// (CheckOwnFolder in core/safe_path.h), so that a folder that start-up
// would refuse is never saved.
Status CheckResolvedFolder(std::string_view folder);

// name with each of the ten characters blank / \ ? < > " : | * replaced by
// "_", so it can serve as one element of a local path.
std::string NormalizeFolderName(std::string_view name);

}  // namespace qor
