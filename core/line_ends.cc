#include "core/line_ends.h"

namespace qor {

Status LineEndConverter::Convert(std::string_view chunk, const LineEndWriter& write) {
  if (chunk.empty()) return Status::OK();
  size_t start = 0;
  if (cr_held_) {
    cr_held_ = false;
    if (chunk[0] == '\n') {
      if (Status s = write(eol_); !s.ok()) return s;
      start = 1;
    } else if (Status s = write("\r"); !s.ok()) {
      return s;
    }
  }
  for (size_t i = start; i < chunk.size(); ++i) {
    const char b = chunk[i];
    if (b != '\n' && b != '\r') continue;
    // A CR is a line end only together with the LF after it.
    if (b == '\r' && i + 1 < chunk.size() && chunk[i + 1] != '\n') continue;
    if (i > start) {
      if (Status s = write(chunk.substr(start, i - start)); !s.ok()) return s;
    }
    if (b == '\r' && i + 1 == chunk.size()) {
      cr_held_ = true;  // the next chunk tells what it is
    } else {
      if (Status s = write(eol_); !s.ok()) return s;
      if (b == '\r') ++i;  // the LF of the pair
    }
    start = i + 1;
  }
  if (start < chunk.size()) return write(chunk.substr(start));
  return Status::OK();
}

Status LineEndConverter::Finish(const LineEndWriter& write) {
  if (!cr_held_) return Status::OK();
  cr_held_ = false;
  return write("\r");
}

}  // namespace qor
