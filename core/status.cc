#include "core/status.h"

#include <cerrno>
#include <cstring>

namespace qor {

Status PosixError(const std::string& context, int err) {
  std::string text = context.empty() ? std::string(std::strerror(err))
                                     : context + ": " + std::strerror(err);
  if (err == ENOENT) return Status::NotFound(std::move(text));
  return Status::Error(std::move(text));
}

}  // namespace qor
