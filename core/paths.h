// Lexical operations on slash-separated paths. None of them touches the file
// system or follows links; "." and ".." are resolved on the text alone.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

}  // namespace qor
