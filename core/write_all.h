// Writing a whole buffer to an open descriptor.
#pragma once

#include <string_view>

#include "core/status.h"

namespace qor {

// Writes all of data to fd, going on after short and interrupted writes.
// A failure is PosixError(context, errno): "<context>: <reason>", or the
// bare reason when context is empty. A write that makes no progress fails
// with EIO. What was written before a failure stays written.
Status WriteAll(int fd, std::string_view data, std::string_view context);

}  // namespace qor
