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

#include <string>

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

  int fd() const { return fd_; }
  // True when the bytes go to a temporary file until Commit.
  bool replaces() const { return !temp_.empty(); }

  // Syncs and closes the file and renames it into place. On failure the
  // temporary file is removed. Errors: "close|sync|rename <path>: <reason>".
  [[nodiscard]] Status Commit();
  // Closes the file and removes the temporary file; path is untouched.
  void Discard();

 private:
  OutputFile(std::string path, std::string temp, int fd) : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

  std::string path_;  // where the file ends up
  std::string temp_;  // the temporary name; empty when writing directly
  int fd_ = -1;
};

}  // namespace qor
