// ZIP archives, the format of update packages: the program's only door to
// the ZIP library.
//
// Writing: entries are Deflate-compressed, carry no modification time
// (DOS date and time 0) and no permission bits except the executable mark
// (Unix mode 0755 for a source with an execute bit; none otherwise), and no
// directory entries are made. Reading: entries are listed in
// archive order with their declared sizes and kinds, and extracted with
// their CRC and size checked.
//
// A writer or reader belongs to one thread at a time. Both close what they
// hold when destroyed (a writer that was not finished leaves its file as
// it was created: empty).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

struct zip;
struct zip_error;
struct zip_source;

namespace qor {

class ZipWriter {
 public:
  // Creates or truncates path (write-only, mode 0755) for a new archive.
  // Errors: "open <path>: <reason>".
  static Result<std::unique_ptr<ZipWriter>> Create(const std::string& path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds an entry called name holding the content of the file source (a
  // link is followed), marked executable when source has an execute bit.
  // Only a regular file that opens for reading is accepted; errors name it:
  // "open <source>: <reason>", "<source>: not a regular file". Its content
  // is read when the archive is finished.
  Status AddFile(const std::string& name, const std::string& source);
  // Writes the archive (an archive without entries included) and closes
  // it. Errors: the first failure to read a source, naming it ("open
  // <source>: ...", "read <source>: ..."), or of writing the file.
  Status Finish();

 private:
  ZipWriter() = default;
  std::string path_;
  zip* archive_ = nullptr;
  int entries_ = 0;
  // The first read failure of a source, kept for Finish: the library's own
  // error does not say which file failed.
  std::shared_ptr<Status> source_error_;
};

class ZipReader {
 public:
  // Opens the first size bytes of the file at path as an archive. Errors:
  // the library's reason ("Not a zip archive", ...).
  static Result<std::unique_ptr<ZipReader>> Open(const std::string& path, uint64_t size);
  // The same for the file open as fd (readable; not taken over, the reader
  // uses a duplicate of it). Reading through the very descriptor that was
  // checked keeps a file swapped in under the same name from being read.
  static Result<std::unique_ptr<ZipReader>> Open(int fd, uint64_t size);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Entry names in archive order, as stored.
  const std::vector<std::string>& Names() const { return names_; }
  // The size that entry index declares for its content.
  uint64_t Size(size_t index) const { return sizes_[index]; }
  // Whether entry index carries Unix mode bits with an execute bit.
  bool Executable(size_t index) const;
  // What entry index is when its Unix mode bits make it something other
  // than a plain file ("a symbolic link", "a folder", "a special file");
  // "" for a plain file, or an entry without such bits.
  std::string NotAFile(size_t index) const;
  // Passes the content of entry index to sink in pieces. A CRC or size
  // mismatch, content beyond the size the entry declares ("entry {<name>}
  // holds more than the <n> bytes it declares"), a damaged entry and a
  // sink error end it with an error.
  Status Extract(size_t index, const std::function<Status(std::string_view)>& sink);

 private:
  ZipReader() = default;
  // Takes src (may be null: error then says why) and opens it read-only.
  static Result<std::unique_ptr<ZipReader>> FromSource(zip_source* src, zip_error& error);
  zip* archive_ = nullptr;
  std::vector<std::string> names_;
  std::vector<uint64_t> sizes_;  // declared, per entry
};

}  // namespace qor
