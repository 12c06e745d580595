// Writing files so that a crash or a power cut leaves either the old content
// or the new one, never a part: the new content goes to a temporary
// neighbour, is synced, renamed over the final name, and the folder is
// synced so that the rename itself lasts. All of it goes through Files().
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// Flushes the entries of folder (new, renamed and removed names) to the
// disk. A failure is PosixError(context, errno): "<context>: <reason>", or
// the bare reason when context is empty.
[[nodiscard]] Status SyncFolder(const std::string& folder, std::string_view context);

// How a ReplacingFile's mode is applied.
enum class ModeRule {
  kExact,      // the file gets mode exactly
  kLessUmask,  // mode less the process's umask, as a plain new file
};

// A file written under a temporary name beside path and renamed over path
// only by Commit:
//
//   Result<ReplacingFile> out = ReplacingFile::Create(path, path + ".XXXXXX", 0600, ModeRule::kExact);
//   ... write to out->fd() ...
//   return out->Commit();
//
// What is not committed is discarded when the object goes: the temporary
// file is removed and path stays as it was. Not thread-safe; one owner.
class ReplacingFile {
 public:
  // Creates the temporary file: temp_template with its last "XXXXXX"
  // replaced by random letters and digits until the name is new. Errors:
  // "open|chmod <path>: <reason>".
  static Result<ReplacingFile> Create(std::string path, std::string_view temp_template, mode_t mode, ModeRule rule);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile() { Discard(); }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_; }

  // Syncs and closes the file, renames it over path and syncs path's
  // folder. Before the rename a failure removes the temporary file and
  // leaves path as it was. Errors: "sync|close|rename <path>: <reason>".
  [[nodiscard]] Status Commit();
  // Closes and removes the temporary file; path is untouched.
  void Discard();

 private:
  ReplacingFile(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

  std::string path_;  // where the file ends up
  std::string temp_;  // the temporary name; empty once committed or discarded
  int fd_ = -1;
};

// Writes text as the whole content of path through a ReplacingFile whose
// temporary name is path + ".XXXXXX" and whose mode is exactly mode.
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode);

}  // namespace qor
