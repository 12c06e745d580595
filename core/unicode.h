// UTF-8 encoding and decoding, and Unicode case mapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

// Appends code point r; surrogates and values beyond U+10FFFF become U+FFFD.
void AppendUTF8(std::string* out, uint32_t r);
// Decodes the sequence at s[i] into *r and returns its length, or 0 when
// the bytes there are not well-formed UTF-8 (then *r is the byte at s[i]).
int DecodeUTF8(std::string_view s, size_t i, uint32_t* r);

// text as a message shows a name: every character that a reader cannot
// see, or could take for another, is written as an escape, so that
// "{BANK}" never hides a character that makes it another name. Control
// bytes become "\n", "\r", "\t" or "\xHH", bytes that are not UTF-8
// "\xHH", and invisible characters outside ASCII (C1 controls, no-break and
// other Unicode blanks, zero-width characters, direction marks, the
// byte-order mark) "\uXXXX" or "\UXXXXXXXX". Everything else is kept.
std::string VisibleText(std::string_view text);

// text without the characters around it that a reader cannot see: ASCII
// white space and the invisible characters that VisibleText escapes
// (no-break and other Unicode blanks, zero-width characters, the
// byte-order mark). Bytes that are not UTF-8 are kept.
std::string_view TrimInvisible(std::string_view text);

// Unicode case mapping for Latin (Basic, Latin-1, Extended-A and
// Additional), Greek, Cyrillic, Armenian and full-width Latin letters;
// other characters and invalid bytes are kept.
std::string UnicodeLower(std::string_view s);
std::string UnicodeUpper(std::string_view s);

}  // namespace qor
