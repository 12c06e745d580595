#include "core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/format.h"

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

namespace {

// Pushes the elements of path onto pending so that the first one is popped
// first.
void PushElements(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> elements;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) elements.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  pending.insert(pending.end(), elements.rbegin(), elements.rend());
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return PosixError("readlink " + path, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<std::string> WorkingDirectory() {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return PosixError("getcwd", errno);
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return cwd;
}

}  // namespace

Status CheckFolderNotRedirectable(std::string_view folder) {
  auto refused = [&](const std::string& reason) {
    return Status::Error(Format("folder {%s} is refused: %s", folder, reason));
  };
  constexpr int kMaxLinks = 40;  // as the kernel's own bound
  std::string path(folder);
  if (!IsAbs(path)) {
    Result<std::string> cwd = WorkingDirectory();
    if (!cwd.ok()) return refused(cwd.message());
    path = *cwd + "/" + path;
  }
  std::vector<std::string> pending;
  PushElements(path, pending);

  const uid_t self = ::geteuid();
  std::string at = "/";  // the folder reached so far: real, no link in it
  struct stat at_st;
  if (::lstat("/", &at_st) != 0) return refused(PosixError("lstat /", errno).message());
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = Dir(at);
      if (::lstat(at.c_str(), &at_st) != 0) return Status::OK();
      continue;
    }
    const bool shared = (at_st.st_mode & S_IWOTH) != 0;
    if (shared && (at_st.st_mode & S_ISVTX) == 0) {
      return refused(Format("every account may rename entries in {%s} (writable by all, no sticky bit)", at));
    }
    const std::string entry = Join(at, name);
    struct stat st;
    if (::lstat(entry.c_str(), &st) != 0) return Status::OK();
    if (shared && st.st_uid != 0 && st.st_uid != self) {
      return refused(Format("{%s} in the shared folder {%s} belongs to another account (uid %d)", entry, at,
                            static_cast<int64_t>(st.st_uid)));
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return refused(PosixError("", ELOOP).message());
      Result<std::string> target = ReadLink(entry);
      if (!target.ok()) return refused(target.message());
      if (IsAbs(*target)) {
        at.assign(1, '/');
        if (::lstat("/", &at_st) != 0) return refused(PosixError("lstat /", errno).message());
      }
      PushElements(*target, pending);
      continue;
    }
    at = entry;
    at_st = st;
  }
  return Status::OK();
}

}  // namespace qor
