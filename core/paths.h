// Lexical operations on slash-separated paths. None of them touches the file
// system or follows links; "." and ".." are resolved on the text alone.
// CheckFolderNotRedirectable, at the end, is the one exception: it walks the
// real folders on the way to a path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"

namespace qor {

// The shortest equivalent path: repeated slashes collapsed, "." elements
// dropped, "name/.." pairs removed, ".." directly after the root dropped,
// no trailing slash except for "/" itself. The empty path cleans to ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element
// is empty.
std::string JoinList(std::initializer_list<std::string_view> elements);
template <typename... A>
std::string Join(const A&... elements) {
  return JoinList({std::string_view(elements)...});
}

// The last element, trailing slashes ignored: "a/b/" gives "b", "/" gives
// "/", "" gives ".".
std::string Base(std::string_view path);

// Everything but the last element, cleaned: "a/b" gives "a", "b" gives ".",
// "/b" gives "/".
std::string Dir(std::string_view path);

// path split after its last slash: ("a/b/", "c") for "a/b/c", ("", "c") for
// "c". The two parts concatenate to path.
std::pair<std::string, std::string> Split(std::string_view path);

// The suffix of the last element from its last ".", or "" when it has none.
std::string Ext(std::string_view path);

bool IsAbs(std::string_view path);

// True when name can stand for one entry directly inside a folder: not
// empty, not "." or "..", without "/" and without a NUL byte. A backslash is
// an ordinary character of a name here. Names that come from outside (a
// server's listing, a browser's request) are checked with it before they
// are joined to a folder.
bool IsPlainEntryName(std::string_view name);

// Checks that no account other than root and the one this process runs as
// can make folder lead somewhere else, by renaming, removing or replacing
// an entry on the way to it. Each element of the path is looked at with
// lstat, from "/" on (a relative folder from the working directory), and
// links are followed the way the kernel follows them, their targets checked
// the same way. The folder is refused when, on the way:
//   - a folder that every account may write has no sticky bit: anyone can
//     rename the next entry ("every account may rename entries in {<dir>}
//     (writable by all, no sticky bit)");
//   - a folder that every account may write has the sticky bit, but the
//     next entry belongs to an account other than root and this one
//     ("{<entry>} in the shared folder {<dir>} belongs to another account
//     (uid <n>)").
// A refusal reads "folder {<folder>} is refused: <reason>". The folder's
// own mode is not judged: a shared exchange folder may be open to all.
// Looking up stops without error at the first entry that cannot be looked
// up (missing, or not a folder): what is missing is created later inside
// a folder already checked, and the operation that follows reports the
// rest. Over 40 links on the way fail with the system's reason for a loop.
Status CheckFolderNotRedirectable(std::string_view folder);

}  // namespace qor
