/*
 * Encodes in one pass, reserving one output byte per input byte up front.
 */
#include "core/percent_encoding.h"

namespace qor {

std::string PercentEncode(std::string_view s, std::string_view keep, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // A NUL byte is always encoded, even when keep holds one.
    if (unreserved || (c != '\0' && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      // Each byte becomes two hex digits: a blank without blank_as_plus gives "%20", and 0xE9
      // gives "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qor
