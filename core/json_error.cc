/*
 * Turns a JSON library exception into a "json: " error, dropping its bracketed tag.
 */
#include "core/json_error.h"

#include <string>

namespace qor {

Status JsonParseError(const std::exception& e) {
  std::string message = e.what();
  // The tag is removed only when the text starts with "[json.exception." and contains "] ";
  // otherwise the whole text is kept.
  if (size_t end = message.find("] "); message.rfind("[json.exception.", 0) == 0 &&
                                        end != std::string::npos) {
    message = message.substr(end + 2);
  }
  return Status::Error("json: " + message);
}

}  // namespace qor
