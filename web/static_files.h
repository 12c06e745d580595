// The configurator's static assets: scripts, styles and images under the
// "root" folder of the application folder, served from disk in pieces
// (never read whole) with their modification time, conditional requests
// and byte ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/page_framework.h"

namespace qor::web {

// The assets of "/js/", "/css/" and "/img/": request.path (clean) split
// after its last "/"; a path ending in "/" is refused with 403
// "Forbidden"; otherwise the file of that path under appPath/root.
void ServeAsset(const Request& request, Response& response);
// "/favicon.ico": root/img/favicon.png.
void ServeFavicon(const Request& request, Response& response);

// What ServeFile does with a Range header that does not parse or that no
// byte of the file satisfies: the assets answer 416, a page that hands out
// a file (a download) ignores it and sends the whole file.
enum class BadRange { kRefuse, kIgnore };

// Serves the file at path for request: content type as the response
// already has it, else from the extension, else sniffed from the first 512
// bytes; Last-Modified; If-Match,
// If-Unmodified-Since (412), If-None-Match, If-Modified-Since (304);
// Range on GET and HEAD with If-Range (206 for one range, the whole file
// for several; see BadRange when none can be served). A request path with
// a ".." element answers 400; a missing file or a name that cannot be a
// file 404, one that cannot be read 403,
// another failure 500; a folder is redirected (301) to the path with a
// trailing "/".
void ServeFile(const Request& request, Response& response, const std::string& path,
               BadRange bad_range = BadRange::kIgnore);

// One byte range of a file.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
// The ranges of a Range header for a file of size bytes: empty for an empty
// header; an error "invalid range" for a header that does not parse and an
// OutOfRange error "invalid range: failed to overlap" when no range holds a
// byte of the file (every range starts past the end, or asks for the last 0
// bytes).
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

// The content type of a file name by its extension (any letter case); ""
// for an extension without a known type.
std::string TypeByExtension(std::string_view name);

// Times in HTTP headers: "Mon, 02 Jan 2006 15:04:05 GMT" written; that form,
// the RFC 850 form and the asctime form read. Unix seconds.
std::string FormatHTTPTime(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPTime(std::string_view text);

}  // namespace qor::web
