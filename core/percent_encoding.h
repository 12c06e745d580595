// Percent-encoding of text that goes into a URL.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// s with every byte written as "%XX" (upper-case hex) except letters,
// digits, "-", ".", "_", "~" and the characters of keep, which stay as they
// are. A blank becomes "+" when blank_as_plus (a query component of a
// form), else "%20".
std::string PercentEncode(std::string_view s, std::string_view keep = {}, bool blank_as_plus = false);

}  // namespace qor
