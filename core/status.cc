#include "core/status.h"

#include <cerrno>
#include <cstring>

namespace qor {

Status PosixError(const std::string& context, int err) {
  // strerror may share one buffer between threads; the GNU strerror_r
  // returns the text, in buf or in static storage.
  char buf[256];
  const std::string reason = ::strerror_r(err, buf, sizeof buf);
  std::string text = context.empty() ? reason : context + ": " + reason;
  Status s = err == ENOENT ? Status::NotFound(std::move(text)) : Status::Error(std::move(text));
  s.os_error_ = err;
  return s;
}

}  // namespace qor
