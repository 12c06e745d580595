// The program's only HTTPS client, on cpp-httplib: one POST of a multipart
// form to a server whose certificate and host name (or IP address) are
// verified against the system's trusted certificates (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured). No proxy is used,
// redirects are not followed, the connection is closed after the reply.
// The reply is bounded in time (the whole request) and in size (its header
// block and its body, each checked while it arrives).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"

namespace qor {

struct HttpsPostRequest {
  std::string host;  // host name or IP address, without port
  int port = 443;
  std::string path;  // "/qor"
  // Basic authentication; always sent, also with empty texts.
  std::string user;
  std::string password;
  // The form fields (name, value), in order, as multipart/form-data with a
  // random boundary.
  std::vector<std::pair<std::string, std::string>> fields;
  // Bound of the whole request, from the connect to the reply's last
  // byte, however the server spreads its bytes over that time.
  std::chrono::seconds timeout{120};
  // A longer reply body (decompressed, when it comes compressed) fails the
  // request with "reply too large: more than <max_reply> bytes".
  std::size_t max_reply = 4 << 20;
  // A longer header block (status line and fields, interim replies
  // included), or as much between two pieces of a chunked body (chunk
  // lines, trailer fields), fails it with "reply header too large: more
  // than <max_reply_header> bytes". It is measured as the TLS records that
  // bring it, which add a few bytes each.
  std::size_t max_reply_header = 64 << 10;
};

struct HttpsReply {
  int status = 0;
  std::string content_type;  // the Content-Type field, "" when absent
  std::string body;          // decompressed when it came gzip, deflate or br coded
};

// Sends the request and reads the whole reply. Any HTTP status is a reply;
// errors are transport failures, `Post "https://<host>/<path>": <reason>`:
// the connection's ("dial tcp <host>:<port>: unable to connect", "tls:
// certificate verify failed: certificate has expired", "tls: certificate
// verify failed: IP address mismatch", ...), "no complete reply within <n>
// seconds", "reply header too large: more than <n> bytes", "reply too
// large: more than <n> bytes", "unable to read the reply" (a reply that is
// malformed or ends early), "unable to decompress the reply". The password
// never appears in an error.
Result<HttpsReply> PostMultipart(const HttpsPostRequest& request);

// The standard reason phrase of an HTTP status code ("Not Found",
// "Internal Server Error"); empty for a code without one.
std::string HttpStatusText(int code);

}  // namespace qor
