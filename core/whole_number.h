// Strict parsing of whole numbers typed by a user (options, form fields,
// request headers).
#pragma once

#include <cstdint>
#include <string_view>

namespace qor {

enum class WholeNumber {
  kOk,
  kNotANumber,  // empty, or a byte other than a sign in front and decimal digits
  kOutOfRange,  // well formed but beyond int64
};

// Parses an optional "+" or "-" followed by decimal digits only; a leading
// zero does not switch to octal ("010" is 10), and nothing else (space, a
// fraction, an exponent) is taken. Sets *out only on kOk. A text that is
// both too large and malformed is kNotANumber.
WholeNumber ParseInt64(std::string_view text, int64_t* out);

}  // namespace qor
