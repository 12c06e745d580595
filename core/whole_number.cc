/*
 * Parses a signed decimal int64, reporting malformed text and overflow as separate results.
 */
#include "core/whole_number.h"

#include <limits>

namespace qor {

WholeNumber ParseInt64(std::string_view text, int64_t* out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return WholeNumber::kNotANumber;
  // Accumulate as a negative number so that the smallest int64 fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return WholeNumber::kNotANumber;
    const int digit = c - '0';
    // Digits are still checked after overflow, so malformed text wins over out of range.
    if (overflow) continue;
    // value * 10 - digit must not drop below kMin: for the minimum, the last step has value
    // -922337203685477580 and digit 8, equal to (kMin + 8) / 10, so it fits.
    if (value < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  // Positive kMin has no int64 negation.
  if (overflow || (!negative && value == kMin)) return WholeNumber::kOutOfRange;
  *out = negative ? value : -value;
  return WholeNumber::kOk;
}

}  // namespace qor
