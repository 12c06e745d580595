/*
 * Validates configuration values supplied by users. Names are scanned one character at a time by
 * NameProblem, which decodes UTF-8, counts characters and rejects control characters. Folder paths
 * are measured in bytes, after expansion, against the system's limits for a path and for a name.
 * Patterns are compiled once with RE2 to see whether they compile. Each check returns its first
 * problem as an error Status, or OK, and keeps no state.
 */
#include "core/setting_checks.h"

#include <re2/re2.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/app.h"
#include "core/config.h"
#include "core/format.h"
#include "core/unicode.h"

namespace qor {

namespace {

// What is wrong with text as a name of at most max_chars characters: not
// UTF-8, a control character (C0, DEL or C1), too long; empty when nothing.
std::string NameProblem(std::string_view text, int64_t max_chars) {
  int64_t chars = 0;
  // The loop counts characters, not bytes: chars grows once per decoded character while i moves on
  // by that character's byte length n, so a two-byte "é" counts as one. Length is judged only
  // after the whole text is scanned, so a bad encoding or a control character is reported ahead of
  // a text that is too long.
  for (size_t i = 0; i < text.size(); ++chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t r = c;
    int n = 1;
    if (c >= 0x80) {
      n = DecodeUTF8(text, i, &r);
      if (n == 0) return "it is not UTF-8 text";
    }
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return "it holds a control character";
    i += static_cast<size_t>(n);
  }
  if (chars > max_chars) return Format("it is longer than %d characters", max_chars);
  return "";
}

}  // namespace

Status CheckMailboxName(std::string_view name) {
  if (name.empty()) return Status::Error("it is empty");
  if (name.find(';') != std::string_view::npos) {
    return Status::Error("it holds \";\", which separates the names that \"start -mailbox\" takes");
  }
  if (std::string problem = NameProblem(name, kMaxMailboxNameLength); !problem.empty()) {
    return Status::Error(problem);
  }
  return Status::OK();
}

Status CheckUserName(std::string_view user) {
  if (user.empty()) return Status::Error("it is empty");
  if (std::string problem = NameProblem(user, kMaxUserLength); !problem.empty()) return Status::Error(problem);
  return Status::OK();
}

Status CheckFolderNameLength(std::string_view folder) {
  const std::string path = ExpandPath(folder);
  // PATH_MAX counts the NUL that ends the path.
  if (path.size() >= PATH_MAX) {
    return Status::Error(Format("it has %d bytes, the system takes at most %d for a path", path.size(), PATH_MAX - 1));
  }
  size_t start = 0;
  // The condition uses <= so that the element after the last "/" is measured too. For "/a/b" the
  // elements measured are "", "a" and "b", and then start becomes 5, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end - start > NAME_MAX) {
      return Status::Error(Format("its element starting {%s} has %d bytes, the system takes at most %d for a name",
                                  VisibleText(path.substr(start, 32)), end - start, NAME_MAX));
    }
    start = end + 1;
  }
  return Status::OK();
}

Status CheckPattern(std::string_view pattern) {
  RE2::Options options;
  // With error logging off, a bad pattern only produces the returned message.
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return Status::Error(re.error());
  return Status::OK();
}

bool IsEndLine(std::string_view value) { return value.empty() || value == "windows" || value == "linux"; }

}  // namespace qor
