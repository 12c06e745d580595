// The output file of a file tool (encryptfile, decryptfile, convert),
// written so that a failed run leaves nothing behind:
//
//   Result<OutputFile> out = OutputFile::Open(path);
//   ... write to out->fd() ...
//   if (failed) { out->Discard(); return error; }
//   return out->Commit();
//
// A regular file (present or not) is written under a temporary name in its
// own folder and renamed over path only by Commit, so that an existing file
// stays as it was until the new one is complete. A path through a symbolic
// link replaces the file the link names. An existing device or pipe
// (/dev/stdout, a FIFO) is written directly: there is nothing to rename.
//
// The process may end through _exit, which runs no destructor: a caller that
// ends the process on a failure calls Discard first.
#pragma once

#include <optional>
#include <string>

#include "core/durable_file.h"
#include "core/status.h"

namespace qor {

class OutputFile {
 public:
  // Opens the file to write. A new file gets mode 0755 (less the umask);
  // a replaced file keeps its permission bits. Errors: "open|chmod <path>:
  // <reason>".
  static Result<OutputFile> Open(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();  // discards what was not committed

  int fd() const { return replacing_ ? replacing_->fd() : fd_; }
  // True when the bytes go to a temporary file until Commit.
  bool replaces() const { return replacing_.has_value(); }

  // Syncs and closes the file, renames it into place and syncs its folder.
  // On failure the temporary file is removed. Errors: "close|sync|rename
  // <path>: <reason>".
  [[nodiscard]] Status Commit();
  // Closes the file and removes the temporary file; path is untouched.
  void Discard();

 private:
  OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  explicit OutputFile(ReplacingFile file) : replacing_(std::move(file)) {}

  std::string path_;                       // the device or pipe written directly
  int fd_ = -1;                            // its descriptor
  std::optional<ReplacingFile> replacing_;  // set when a regular file is replaced
};

}  // namespace qor
