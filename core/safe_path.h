// The folder rule: which folders this program may use, given that it often
// runs as root on machines that other accounts share. A folder is used only
// when no account but root, the account this process runs as and the owner
// of the application folder can make its path lead somewhere else, by
// renaming, removing or replacing an entry on the way to it. Missing
// folders are made one level at a time inside folders that passed, through
// the file-system door, so that no link placed meanwhile is followed.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// Checks folder against the rule. Each folder on the way, from "/" on (a
// relative folder from the working directory), is looked at, and links are
// followed the way the kernel follows them, their targets, relative or
// absolute, checked the same way. The folder is refused when, on the way:
//   - a folder belongs to another account ("{<dir>} belongs to another
//     account (uid <n>), which may rename its entries");
//   - a folder that other accounts may write has no sticky bit ("every
//     account may rename entries in {<dir>} (writable by all, no sticky
//     bit)", or "the accounts of group <gid> may rename entries in {<dir>}
//     (writable by its group, no sticky bit)");
//   - a folder that other accounts may write has the sticky bit, and the
//     next entry belongs to another account ("{<entry>} in the shared folder
//     {<dir>} belongs to another account (uid <n>)").
// A refusal reads "folder {<folder>} is refused: <reason>". The folder
// itself is not judged: a shared exchange folder may be open to all.
// Looking stops without error at the first entry that cannot be looked up
// (missing, not a folder, not readable): what is missing is made later
// inside a folder that passed, and the operation that follows reports the
// rest. Over 40 links on the way fail with the system's reason for a loop.
Status CheckFolderNotRedirectable(std::string_view folder);

// Makes sure path is a folder that the rule accepts: path is walked as by
// CheckFolderNotRedirectable, and each missing folder is made (mode 0755)
// inside the folder reached so far, which has passed, then looked at again
// like any entry found there: in a shared folder another account may take
// the name first. A folder made inside the application folder is given to
// that folder's owner (GiveToApplicationOwner). Two threads making the same
// folder both succeed. Errors name shown, the folder as configured:
//   "folder {<shown>} is refused: <reason>"
//   "provided folder {<shown>} is not a folder" (path ends at something
//   else)
//   "unable to create folder {<shown>}. Error: <reason>"
// Folders made before an error stay.
Status MakeFolderNotRedirectable(std::string_view shown, const std::string& path);

}  // namespace qor
