// The file conversion behind the "convert" command.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// Copies the file src to the file dst with the line-end rule of
// core/line_ends.h (every CR LF pair and LF written as eol, every other
// byte, a lone CR included, copied), through a
// 1 MiB read buffer and a 1 MiB buffered writer. The output is written
// under a temporary name and renamed over dst only when complete (see
// cli/output_file.h): a new dst gets mode 0755, and any failure leaves no
// dst, or an existing dst as it was. Refuses a dst that names the same file
// as src (same path, or same device and inode). Returns the first open,
// read, write, flush or rename error.
Status ConvertFileEndLine(const std::string& src, const std::string& dst, std::string_view eol);

}  // namespace qor
