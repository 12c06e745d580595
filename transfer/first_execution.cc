/*
 * AutoConfigure ignores both arguments and always returns an error Status.
 */
#include "transfer/first_execution.h"

namespace qor {

Status AutoConfigure(const std::string&, const std::string&) {
  return Status::Error("automatic configuration is not part of this build yet");
}

}  // namespace qor
