// The file conversion behind the "convert" command.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// Copies the file src to the file dst with the line-end rule of
// core/line_ends.h (every CR dropped, every LF written as eol), through a
// 1 MiB read buffer and a 1 MiB buffered writer. dst is created with mode
// 0755 or truncated. Refuses, before dst is opened, a dst that names the
// same file as src (same path, or same device and inode), since opening it
// would truncate the input. Returns the first open, read, write or flush
// error; after a read error the converted data still in the writer is not
// written.
Status ConvertFileEndLine(const std::string& src, const std::string& dst, std::string_view eol);

}  // namespace qor
