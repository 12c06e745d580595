/*
 * Handles paths purely as text. Clean walks the elements once, keeping them on a stack, and
 * JoinList and Dir pass their results through it. Base, Split and Ext each scan from the end for
 * the last slash or dot.
 */
#include "core/paths.h"

#include <vector>

namespace qor {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." elements that cannot be removed (relative paths)
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // For example, in "a/../../b" the first ".." pops "a" and the second is kept as a leading
      // element, giving "../b"; in a rooted path such a ".." is dropped.
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out entirely, such as "a/..", yields "." rather than the empty
  // string.
  return out.empty() ? "." : out;
}

std::string JoinList(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Joining "a" and "b" gives "a/b". An empty element adds no slash, and an all-empty list returns
  // "" instead of cleaning to ".".
  return any ? Clean(joined) : std::string();
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::string Ext(std::string_view path) {
  // The scan stops at the first slash from the end, so "a.b/c" has no extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool IsPlainEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor
