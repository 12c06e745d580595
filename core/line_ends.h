// The line-end byte rule shared by the "convert" command and the line-end
// conversion of downloads: every CR byte is dropped, every LF byte is
// replaced by the chosen line end, every other byte (NUL and non-ASCII bytes
// included) is copied unchanged. No line end is added at the end.
//
// Because a CR is dropped wherever it stands and every LF becomes the line
// end, the rule needs no state between chunks: a CR LF pair split across
// two chunks converts exactly as if it had been read at once, and a lone CR
// (a classic Mac line end) disappears. A stream may therefore be converted
// chunk by chunk with any chunk sizes.
#pragma once

#include <functional>
#include <string_view>

#include "core/status.h"

namespace qor {

inline constexpr std::string_view kWindowsLineEnd = "\r\n";
inline constexpr std::string_view kLinuxLineEnd = "\n";

// Receives the converted bytes of a chunk as a sequence of runs; returns a
// non-OK status to stop the conversion.
using LineEndWriter = std::function<Status(std::string_view run)>;

// Converts one chunk of a stream with line end eol, handing the output to
// write as runs: the bytes before each CR or LF since the previous one (when
// not empty), eol for each LF, and the rest of the chunk at the end. Returns
// the first error of write, else OK. Empty runs are never written.
Status ConvertLineEnds(std::string_view chunk, std::string_view eol, const LineEndWriter& write);

}  // namespace qor
