// The folder rule: which folders this program may use, given that it often
// runs as root on machines that other accounts share. A folder is used only
// when no account but root and the account this process runs as can make
// its path lead somewhere else, by renaming, removing or replacing an entry
// on the way to it. Missing folders are made one level at a time inside
// folders that passed, through the file-system door, so that no link placed
// meanwhile is followed.
//
// Group write counts as the owner's own when the group is private to the
// folder's owner (GroupIsPrivateTo in core/accounts.h): a user whose umask
// lets their own group write makes folders that only they can change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace qor {

// Checks folder against the rule. Each folder on the way, from "/" on (a
// relative folder from the working directory), is looked at, and links are
// followed the way the kernel follows them, their targets, relative or
// absolute, checked the same way. The folder is refused when, on the way:
//   - a folder belongs to another account ("{<dir>} belongs to the account
//     <name> (uid <n>), which may rename its entries");
//   - a folder that other accounts may write has no sticky bit ("every
//     account may rename entries in {<dir>} (writable by all, no sticky
//     bit)", or "the accounts of group <name> (gid <n>) may rename entries
//     in {<dir>} (writable by its group, no sticky bit)");
//   - a folder that other accounts may write has the sticky bit, and the
//     next entry belongs to another account ("{<entry>} in the shared folder
//     {<dir>} belongs to the account <name> (uid <n>)").
// A refusal reads "folder {<folder>} is refused: <reason>; <reason>...",
// naming every folder that others may write up to the first one that
// belongs to another account, and ends in the command that takes their
// write permission away ("; to mend: chmod g-w <dir> <dir>"). The folder
// itself is not judged: a shared exchange folder may be open to all.
// Looking stops without error at the first entry that cannot be looked up
// (missing, not a folder, not readable): what is missing is made later
// inside a folder that passed, and the operation that follows reports the
// rest. Over 40 links on the way fail with the system's reason for a loop.
Status CheckFolderNotRedirectable(std::string_view folder);

// Makes sure path is a folder that the rule accepts: path is walked as by
// CheckFolderNotRedirectable, and each missing folder is made (mode 0755;
// one that comes out writable by others all the same, on a file system
// with a folder mode of its own, loses that permission) inside the folder
// reached so far, which has passed, then looked at again like any entry
// found there: in a shared folder another account may take the name first.
// Nothing is made on a path that is refused. Two threads making the same
// folder both succeed. Errors name shown, the folder as configured:
//   "folder {<shown>} is refused: <reason>..."
//   "provided folder {<shown>} is not a folder" (path ends at something
//   else)
//   "unable to create folder {<shown>}. Error: <reason>"
// Folders made before an error stay.
Status MakeFolderNotRedirectable(std::string_view shown, const std::string& path);

// The places of the installation itself: the application folder, the
// program file, "config.json" and the logs, temporary and keys folders.
// Each is judged at its real place (links followed): the way to it by the
// rule above; every link met on the way, the place's own name included,
// must belong to root or this process's account ("{<link>} is a link of
// the account <name> (uid <n>)"); and so must the place itself ("{<place>}
// belongs to the account <name> (uid <n>)"), which no other account may
// write ("{<place>} is writable by every account", "{<place>} is writable
// by the accounts of group <name> (gid <n>)") unless it is a folder with
// the sticky bit. A place that does not exist is no refusal.
enum class PlaceKind { kFolder, kFile };
struct OwnPlace {
  std::string path;
  PlaceKind kind = PlaceKind::kFolder;
};

// Judges places in order, each to the end of its way or to the first
// entry that another account owns; an entry refused for several places is
// named once. The refusal is one line: "<prefix> is refused: <reason>;
// <reason>...", then the way out: "; to mend: chmod g-w <path>..." for what
// others may write, and "; run qor as <name>, or make root the owner" for
// what another account owns. A place that cannot be looked at (a loop of
// links) gives the walk's own error, "folder {<place>} is refused: ...".
Status CheckOwnPlaces(std::string_view prefix, const std::vector<OwnPlace>& places);

// One of the program's own folders (logs, temporary, keys), judged as
// CheckOwnPlaces judges a folder. MakeOwnFolder makes it as
// MakeFolderNotRedirectable does; CheckOwnFolder only looks, for a folder
// about to be configured, and refuses one that exists and is not a folder
// or that could not be made below a file. Errors as
// MakeFolderNotRedirectable's; a refusal's way out names the chmod command
// alone, since a folder elsewhere is the other way out.
Status MakeOwnFolder(std::string_view shown, const std::string& path);
Status CheckOwnFolder(std::string_view shown, const std::string& path);

// Refuses a file that would be reached through a link that belongs to an
// account other than root and this process's: "{<link>} is a link of the
// account <name> (uid <n>)". For files whose content decides what the
// program trusts (key files). Links are followed as the kernel follows
// them; what cannot be looked up is left to the read that follows.
Status CheckLinksOwned(const std::string& path);

}  // namespace qor
