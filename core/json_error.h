// The error of a failed JSON parse, in the program's words.
#pragma once

#include <exception>

#include "core/status.h"

namespace qor {

// "json: <reason>": the JSON library's exception text without its
// "[json.exception.parse_error.101] " tag.
Status JsonParseError(const std::exception& e);

}  // namespace qor
