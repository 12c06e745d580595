// The line-end rule shared by the "convert" command and the line-end
// conversion of downloads: every CR LF pair and every LF is written as the
// chosen line end; every other byte is copied unchanged, a CR that no LF
// follows (a classic Mac line end, or a CR inside a text) included, so that
// nothing but line ends ever changes. NUL and non-ASCII bytes are copied too.
// No line end is added at the end.
//
// A stream is converted chunk by chunk with any chunk sizes: a CR at the end
// of a chunk waits for the first byte of the next one, so a CR LF pair split
// across two chunks converts exactly as if it had been read at once.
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

// One stream's conversion to the line end eol (a view of static storage,
// such as kWindowsLineEnd).
class LineEndConverter {
 public:
  explicit LineEndConverter(std::string_view eol) : eol_(eol) {}

  // Converts the next chunk, handing the output to write as runs: the bytes
  // between line ends, eol for each line end. Returns the first error of
  // write, else OK. Empty runs are never written.
  Status Convert(std::string_view chunk, const LineEndWriter& write);
  // Ends the stream: a CR that ended the last chunk is written as it is.
  Status Finish(const LineEndWriter& write);

 private:
  std::string_view eol_;
  bool cr_held_ = false;  // the last chunk ended in a CR not yet written
};

}  // namespace qor
