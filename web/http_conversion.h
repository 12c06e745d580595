// Between the HTTP library (libmicrohttpd) and the pages: a request the
// library has read becomes a Request, and a Response becomes the library's
// answer. Only the configurator's server calls these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/answer_pipe.h"
#include "web/page_framework.h"

struct MHD_Connection;
struct MHD_Response;

namespace qor::web {

// A streamed answer of at most this many bytes is produced whole before it
// is sent; a longer one goes through a Pipe.
inline constexpr int64_t kMaxBufferedStream = 1 << 20;

// Fills request from the head of the connection's request: the method, the
// target as sent (its path "%XX" decoded, without the scheme and host of an
// absolute URL; its query), the peer's address, the headers (names
// lower-cased) and the query's form values.
void ReadRequestHead(MHD_Connection* connection, const char* method, const std::string& target,
                     const std::string& remote_ip, Request& request);

// The status that refuses the head of the connection's request at once,
// before anything else is done with it; 0 when the head can be taken only
// one way, so that no proxy in front of the server reads it otherwise:
//   - 505: an HTTP version of another major number than 1 ("HTTP/2.0");
//   - 400: any other version than HTTP/1.0 and HTTP/1.1, a NUL byte
//     anywhere in the head, a header name that is not a token (a blank or
//     a tab before its colon), more than one Host or Content-Length
//     header, Content-Length with Transfer-Encoding, Transfer-Encoding in
//     an HTTP/1.0 request, or one that names no coding or chunked twice;
//   - 501: a transfer coding other than chunked.
// target is the request target as the library first gave it (before it
// decoded it in place), target_length its length then. The library itself,
// in its strict mode, refuses folded header lines and an HTTP/1.1 request
// without Host.
unsigned HeadRefusal(MHD_Connection* connection, const char* method, const char* version, const char* target,
                     size_t target_length);

// Puts the values of the body in front of the query values of the same
// name, so that they win: a url-encoded body, or the fields of a
// multipart one (files left out).
void AddBody(MHD_Connection* connection, const std::string& body, Request& request);

// True when the client takes gzip (a "gzip" coding without q=0).
bool AcceptsGzip(std::string_view header);

// A plain-text answer: status and text with a line end.
Response PlainAnswer(int status, const std::string& text);

// The library's answer for response, with the security headers; text of a
// middling size is compressed when gzip is true. A stream of unknown or
// large length comes back in stream with pipe set, for the caller to run; a
// smaller one is run here. Null when the stream failed before anything was
// sent. status is set to the answer's status.
MHD_Response* BuildAnswer(MHD_Connection* connection, Response& response, bool head, bool gzip, unsigned& status,
                          std::shared_ptr<Pipe>& pipe, std::function<bool(const tmpl::Sink&)>& stream);

}  // namespace qor::web
