// ASCII white space and letter case over bytes: every byte outside ASCII,
// UTF-8 sequences included, is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// text without its leading and trailing ASCII white space: space, tab, line
// feed, vertical tab, form feed and carriage return. Every other byte,
// UTF-8 sequences included, is text. (The configurator's forms trim
// Unicode white space as well: web/text.h TrimUnicodeSpace.)
std::string_view TrimAsciiSpace(std::string_view text);

// text with the ASCII letters A-Z (a-z) changed to lower (upper) case;
// every other byte, UTF-8 sequences included, stays as it is.
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

}  // namespace qor
