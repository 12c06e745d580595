// Content-type sniffing of a resource whose type is not declared, the way
// web browsers identify an unknown type (scriptable types allowed): the HTML,
// XML and PDF patterns, the PostScript and byte-order-mark text patterns,
// then the image, audio/video, archive and font signatures, and last the
// binary-byte test that tells plain text from other data. Used for file
// analysis and for static files whose extension names no type.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// The number of leading bytes that SniffContentType looks at.
inline constexpr size_t kSniffLength = 512;

// Returns the sniffed type of a resource that begins with header; only the
// first kSniffLength bytes are considered. Text types carry their charset:
// "text/html; charset=utf-8", "text/xml; charset=utf-8",
// "text/plain; charset=utf-8" (also for a UTF-8 mark),
// "text/plain; charset=utf-16be" and "text/plain; charset=utf-16le" (for the
// UTF-16 marks). Anything unrecognised that holds a binary byte is
// "application/octet-stream". Empty input is plain text.
std::string SniffContentType(std::string_view header);

}  // namespace qor
