#include "core/line_ends.h"

namespace qor {

Status ConvertLineEnds(std::string_view chunk, std::string_view eol, const LineEndWriter& write) {
  size_t start = 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    char b = chunk[i];
    if (b != '\r' && b != '\n') continue;
    if (i > start) {
      if (Status s = write(chunk.substr(start, i - start)); !s.ok()) return s;
    }
    if (b == '\n') {
      if (Status s = write(eol); !s.ok()) return s;
    }
    start = i + 1;
  }
  if (start < chunk.size()) return write(chunk.substr(start));
  return Status::OK();
}

}  // namespace qor
