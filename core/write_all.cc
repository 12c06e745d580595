/*
 * Repeats write until every byte is out, retrying on EINTR; a write of zero bytes becomes EIO so
 * the loop cannot spin.
 */
#include "core/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qor {

Status WriteAll(int fd, std::string_view data, std::string_view context) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return PosixError(std::string(context), n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace qor
