// Text helpers of the configurator: trimming as the form rules trim, strict
// whole numbers, ASCII case folding, form decoding and URL path escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::web {

// s without leading and trailing white space: the ASCII blanks (space, tab,
// line feed, vertical tab, form feed, carriage return) and the Unicode
// space characters written in UTF-8 (U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimUnicodeSpace(std::string_view s);

// An optional "+" or "-" followed by decimal digits only, within int64;
// nullopt for anything else, the empty text included.
std::optional<int64_t> ParseInt64(std::string_view s);

// a and b equal when ASCII letter case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

// The name/value pairs of an "application/x-www-form-urlencoded" text, in
// order: pairs split at "&", name and value at the first "=", "+" read as a
// blank and "%XX" decoded. A pair with a bad escape is skipped.
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view text);

// path percent-encoded for use as the path of a URL: each "/"-separated
// element as one path segment (letters, digits and - _ . ~ $ & + : = @
// stay, every other byte becomes %XX).
std::string EscapeURLPath(std::string_view path);

}  // namespace qor::web
