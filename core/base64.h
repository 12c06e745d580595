// Standard Base64 (alphabet A-Z a-z 0-9 + /) with "=" padding and no line
// breaks. Decoding is strict: the length must be a multiple of four, padding
// may only close the text, every other character must be in the alphabet,
// and the unused low bits of the last group must be zero, so every byte
// string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

std::string Base64Encode(std::string_view data);
// The decoded bytes, or an error naming the offset of the first bad input.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qor
