/*
 * Holds helpers shared across subsystems: a mutex-guarded counter, creation of configured folders,
 * ASCII trimming and case changes, HTML escaping, and a write wrapper over Files().
 * CreateFolderIfNotExist and CreateResolvedFolderIfNotExist differ only in whether ResolveFolder
 * anchors a relative path at appPath. Both reach CreateFolder, which stats the path and calls the
 * recursive MakeFolders only on ENOENT.
 */
#include "core/helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/app.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"

namespace qor {
namespace {

// stat follows links, and any stat failure counts as not a folder.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates path and every missing parent. A folder that appears meanwhile
// (another thread or process creating it) counts as success.
Status MakeFolders(const std::string& path) {
  if (IsFolder(path)) return Status::OK();
  // The parent is taken from the text as written, so "a/../b" creates "a"
  // before the kernel resolves "a/..".
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Trailing slashes are skipped first, so "a/b/" has parent "a". A slash at position 0 means the
  // parent is "/", so no recursion follows. A path with no slash is made directly in the working
  // directory.
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeFolders(path.substr(0, slash)); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // EEXIST counts as success only when the entry is a folder; a file of that name still fails.
    if (err == EEXIST && IsFolder(path)) return Status::OK();
    return PosixError("mkdir " + path, err);
  }
  return Status::OK();
}

Result<std::string> CreateFolder(std::string_view shown, const std::string& path) {
  // The system would take the path only up to a NUL byte, another folder.
  if (path.find('\0') != std::string::npos) {
    return Status::Error(Format("unable to create folder {%s}. Error: %s", shown, "the name holds a NUL byte"));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Any stat error other than ENOENT is reported as that stat failure; either way it is wrapped
    // as "unable to create folder {<folder>}. Error: <reason>".
    Status s = err == ENOENT ? MakeFolders(path) : PosixError("stat " + path, err);
    if (!s.ok()) return Status::Error(Format("unable to create folder {%s}. Error: %s", shown, s));
    return path;
  }
  if (!S_ISDIR(st.st_mode)) {
    return Status::Error(Format("provided folder {%s} is not a folder", shown));
  }
  return path;
}

}  // namespace

int64_t Counter::Inc() {
  // The first call returns 1.
  std::lock_guard l(mu_);
  return ++count_;
}

Result<std::string> CreateFolderIfNotExist(std::string_view folder) {
  return CreateFolder(folder, ExpandPath(folder));
}

std::string ResolveFolder(std::string_view folder) {
  std::string path = ExpandPath(folder);
  if (path.empty() || IsAbs(path)) return path;
  return Join(appPath, path);
}

Result<std::string> CreateResolvedFolderIfNotExist(std::string_view folder) {
  return CreateFolder(folder, ResolveFolder(folder));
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

std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  // Empty or all-space text gives an empty view; otherwise find_last_not_of is sure to find a
  // byte.
  if (first == std::string_view::npos) return {};
  // For example, "  ab \n" has first 2 and last 3, giving substr(2, 2) = "ab".
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only bytes in 'A'..'Z' change; bytes from UTF-8 sequences lie outside that range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  // The reservation is a lower bound; each escape adds four to five bytes.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, std::string_view context) {
  return Files().Write(fd, data, context);
}

}  // namespace qor
