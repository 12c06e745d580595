// Small operations that several subsystems share: the transfer numbering
// counter, configured-folder expansion and creation, folder-name
// normalisation, ASCII white space and letter case, HTML escaping and
// writing to a descriptor.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// Numbers the transfers of one job 1, 2, 3, ... whichever thread asks.
// Thread-safe; its mutex is a leaf.
class Counter {
 public:
  // Adds one and returns the new count; every call returns a distinct value.
  int64_t Inc();

 private:
  std::mutex mu_;
  int64_t count_ = 0;  // guarded by mu_
};

// Expands "$Path" in folder and makes sure the folder exists, creating it
// and its missing parents with mode 0755. Returns the expanded path. A
// relative result is taken relative to the working directory. Errors, which
// name folder as given ("$Path" unexpanded):
//   "unable to create folder {<folder>}. Error: <reason>"
//   "provided folder {<folder>} is not a folder"
// Two threads creating the same folder at once both succeed. A folder
// whose name holds a NUL byte cannot be created.
Result<std::string> CreateFolderIfNotExist(std::string_view folder);

// The path of one of the program's own folders (logs, temporary, keys):
// folder with "$Path" expanded and, when the result is relative, joined to
// appPath, so that these folders never depend on the working directory.
// The empty text stays empty.
std::string ResolveFolder(std::string_view folder);

// CreateFolderIfNotExist for one of the program's own folders: creates
// ResolveFolder(folder) and returns it; errors name folder as given.
Result<std::string> CreateResolvedFolderIfNotExist(std::string_view folder);

// name with each of the ten characters blank / \ ? < > " : | * replaced by
// "_", so it can serve as one element of a local path.
std::string NormalizeFolderName(std::string_view name);

// text without its leading and trailing ASCII white space: space, tab, line
// feed, vertical tab, form feed and carriage return. Every other byte,
// UTF-8 sequences included, is text. (The configurator's forms trim
// Unicode white space as well: web/text.h TrimUnicodeSpace.)
std::string_view TrimAsciiSpace(std::string_view text);

// text with the ASCII letters A-Z (a-z) changed to lower (upper) case;
// every other byte, UTF-8 sequences included, stays as it is.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// text with each of the five characters & ' < > " written as "&amp;",
// "&#39;", "&lt;", "&gt;" and "&#34;"; nothing else changes. Safe for HTML
// element content and quoted attribute values, and for XML.
std::string EscapeHTML(std::string_view text);

// Files().Write(fd, data, context): writes all of data to fd, going on
// after short and interrupted writes. A failure is PosixError(context,
// errno): "<context>: <reason>", or the bare reason when context is empty.
// A write that makes no progress fails with EIO. What was written before a
// failure stays written.
Status WriteAll(int fd, std::string_view data, std::string_view context);

}  // namespace qor
