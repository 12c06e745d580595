#include "portal/https_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "core/app.h"
#include "core/ascii.h"
#include "core/base64.h"
#include "core/format.h"
#include "crypto/crypt.h"
#include "crypto/secret.h"
#include "ssh/connection.h"

namespace qor {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest chunk-size line of a chunked body (the size and any
// extensions).
constexpr std::size_t kMaxChunkLine = 1024;

std::string RandomBoundary() { return RandomHex(30); }

std::string MultipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& boundary) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

// The reply as it arrives: whole lines for the header block and the chunk
// sizes, counted bytes for the body. Every read ends by the deadline.
class ReplyReader {
 public:
  ReplyReader(Connection& conn, SteadyClock::time_point deadline) : conn_(conn), deadline_(deadline) {}

  // The next line without its LF (and CR). A line longer than max bytes
  // fails with too_long, an end of the stream before its LF with
  // "the reply ended early".
  Result<std::string> Line(std::size_t max, const std::string& too_long) {
    while (true) {
      const std::size_t lf = in_.find('\n', at_);
      if (lf != std::string::npos) {
        if (lf - at_ > max) return Status::Error(too_long);
        std::string line = in_.substr(at_, lf - at_);
        at_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (in_.size() - at_ > max) return Status::Error(too_long);
      Result<bool> more = Fill();
      if (!more.ok()) return more.status();
      if (!*more) return Status::Error("the reply ended early");
    }
  }

  // Appends n bytes to out.
  Status Exactly(std::size_t n, std::string& out) {
    while (n > 0) {
      if (at_ == in_.size()) {
        Result<bool> more = Fill();
        if (!more.ok()) return more.status();
        if (!*more) return Status::Error("the reply ended early");
      }
      const std::size_t take = std::min(n, in_.size() - at_);
      out.append(in_, at_, take);
      at_ += take;
      n -= take;
    }
    return Status::OK();
  }

  // Appends everything up to the end of the stream to out; more than max
  // bytes in out fails with too_large.
  Status ToEnd(std::size_t max, std::string& out, const std::string& too_large) {
    while (true) {
      if (out.size() + (in_.size() - at_) > max) return Status::Error(too_large);
      out.append(in_, at_, std::string::npos);
      at_ = in_.size();
      Result<bool> more = Fill();
      if (!more.ok()) return more.status();
      if (!*more) return Status::OK();
    }
  }

 private:
  // Reads what has arrived; false at the end of the stream.
  Result<bool> Fill() {
    in_.erase(0, at_);
    at_ = 0;
    char buf[16384];
    Result<std::size_t> n = conn_.Read(buf, sizeof buf, deadline_);
    if (!n.ok()) return n.status();
    in_.append(buf, *n);
    return *n > 0;
  }

  Connection& conn_;
  const SteadyClock::time_point deadline_;
  std::string in_;     // received, not yet taken from at_ on
  std::size_t at_ = 0;
};

// The header fields that decide how the body is read.
struct ReplyHead {
  int status = 0;
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
  std::string content_type;
};

// A decimal Content-Length; false for anything else.
bool ParseLength(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The status line and header fields of one reply, at most max_header bytes
// in all.
Result<ReplyHead> ReadHead(ReplyReader& in, std::size_t max_header, const std::string& too_large) {
  ReplyHead head;
  std::size_t used = 0;
  auto line = [&]() -> Result<std::string> {
    if (used >= max_header) return Status::Error(too_large);
    Result<std::string> l = in.Line(max_header - used, too_large);
    if (l.ok()) used += l->size() + 2;
    return l;
  };
  Result<std::string> status_line = line();
  if (!status_line.ok()) return status_line.status();
  // "HTTP/1.x NNN reason"
  const std::string& s = *status_line;
  if (s.size() < 12 || s.compare(0, 7, "HTTP/1.") != 0 || s[8] != ' ' ||
      !std::isdigit(static_cast<unsigned char>(s[9])) || !std::isdigit(static_cast<unsigned char>(s[10])) ||
      !std::isdigit(static_cast<unsigned char>(s[11])) || (s.size() > 12 && s[12] != ' ')) {
    return Status::Error(Format("malformed reply status line %q", s.substr(0, 64)));
  }
  head.status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
  while (true) {
    Result<std::string> field = line();
    if (!field.ok()) return field.status();
    if (field->empty()) break;
    const std::size_t colon = field->find(':');
    if (colon == std::string::npos) continue;  // not a field: nothing to go by
    const std::string name = AsciiLower(TrimAsciiSpace(std::string_view(*field).substr(0, colon)));
    const std::string value(TrimAsciiSpace(std::string_view(*field).substr(colon + 1)));
    if (name == "content-length") {
      uint64_t n = 0;
      if (!ParseLength(value, &n) || (head.has_length && n != head.length)) {
        return Status::Error(Format("malformed Content-Length %q", value.substr(0, 64)));
      }
      head.has_length = true;
      head.length = n;
    } else if (name == "transfer-encoding") {
      // Only "chunked" is read; it must be the last coding.
      const std::string codings = AsciiLower(value);
      const std::size_t comma = codings.rfind(',');
      const std::string last(TrimAsciiSpace(comma == std::string::npos ? codings : codings.substr(comma + 1)));
      if (last != "chunked" || codings.find(',') != std::string::npos) {
        return Status::Error(Format("unsupported transfer encoding %q", value.substr(0, 64)));
      }
      head.chunked = true;
    } else if (name == "content-encoding") {
      // The request asks for the body as it is.
      if (!value.empty() && AsciiLower(value) != "identity") {
        return Status::Error(Format("unsupported content encoding %q", value.substr(0, 64)));
      }
    } else if (name == "content-type") {
      head.content_type = value;
    }
  }
  return head;
}

// A chunked body: chunk sizes in hexadecimal, each chunk followed by CR LF,
// a last chunk of size 0, then trailer fields up to an empty line.
Status ReadChunked(ReplyReader& in, std::size_t max_body, std::size_t max_header, std::string& body,
                   const std::string& too_large, const std::string& header_too_large) {
  while (true) {
    Result<std::string> size_line = in.Line(kMaxChunkLine, "malformed chunk size line");
    if (!size_line.ok()) return size_line.status();
    std::string_view hex = TrimAsciiSpace(std::string_view(*size_line).substr(0, size_line->find(';')));
    if (hex.empty()) return Status::Error("malformed chunk size line");
    uint64_t size = 0;
    for (char c : hex) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0) return Status::Error("malformed chunk size line");
      size = size * 16 + static_cast<uint64_t>(digit);
      if (size > max_body) return Status::Error(too_large);
    }
    if (size == 0) break;
    if (body.size() + size > max_body) return Status::Error(too_large);
    if (Status s = in.Exactly(static_cast<std::size_t>(size), body); !s.ok()) return s;
    Result<std::string> end = in.Line(2, "malformed chunk end");
    if (!end.ok()) return end.status();
    if (!end->empty()) return Status::Error("malformed chunk end");
  }
  // Trailer fields: read past, within the header's bound.
  std::size_t used = 0;
  while (true) {
    if (used >= max_header) return Status::Error(header_too_large);
    Result<std::string> trailer = in.Line(max_header - used, header_too_large);
    if (!trailer.ok()) return trailer.status();
    if (trailer->empty()) return Status::OK();
    used += trailer->size() + 2;
  }
}

// "host" or "host:port" for the Host field; an IPv6 address in brackets.
std::string HostField(const std::string& host, int port) {
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == 443 ? name : Format("%s:%d", name, port);
}

}  // namespace

Result<HttpsReply> PostMultipart(const HttpsPostRequest& request) {
  const std::string url = "https://" + request.host + request.path;
  const auto deadline = SteadyClock::now() + request.timeout;
  auto failure = [&](const std::string& reason) {
    // Whatever failed, a request past its deadline failed for lack of time.
    if (SteadyClock::now() >= deadline) {
      return Status::Error(Format("Post %q: no complete reply within %d seconds", url, request.timeout.count()));
    }
    return Status::Error(Format("Post %q: %s", url, reason));
  };
  const std::string boundary = RandomBoundary();
  if (boundary.empty()) return failure("random source failed");

  Result<std::unique_ptr<Connection>> conn =
      Connection::DialTls(request.host, request.port, request.timeout);
  if (!conn.ok()) return failure(conn.message());

  const std::string body = MultipartBody(request.fields, boundary);
  std::string credentials = request.user + ":" + request.password;
  // The Authorization field is sent also when both texts are empty.
  std::string head = "POST " + request.path + " HTTP/1.1\r\nHost: " + HostField(request.host, request.port) +
                     "\r\nUser-Agent: " + ClientName() + "\r\nAuthorization: Basic " + Base64Encode(credentials) +
                     "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                     Format("\r\nContent-Length: %d", body.size()) +
                     "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  Wipe(credentials);
  Status sent = (*conn)->WriteAll(head, deadline);
  Wipe(head);
  if (sent.ok()) sent = (*conn)->WriteAll(body, deadline);
  if (!sent.ok()) return failure("unable to send the request: " + sent.message());

  const std::string header_too_large =
      Format("reply header too large: more than %d bytes", request.max_reply_header);
  const std::string too_large = Format("reply too large: more than %d bytes", request.max_reply);
  ReplyReader in(**conn, deadline);
  Result<ReplyHead> reply_head = Status::Error("");
  do {
    // Interim replies (100 Continue) come before the real one.
    reply_head = ReadHead(in, request.max_reply_header, header_too_large);
    if (!reply_head.ok()) return failure(reply_head.message());
  } while (reply_head->status >= 100 && reply_head->status < 200);

  HttpsReply reply;
  reply.status = reply_head->status;
  reply.content_type = reply_head->content_type;
  Status read;
  if (reply.status == 204 || reply.status == 304) {
    // No body.
  } else if (reply_head->chunked) {
    read = ReadChunked(in, request.max_reply, request.max_reply_header, reply.body, too_large, header_too_large);
  } else if (reply_head->has_length) {
    if (reply_head->length > request.max_reply) return failure(too_large);
    read = in.Exactly(static_cast<std::size_t>(reply_head->length), reply.body);
  } else {
    read = in.ToEnd(request.max_reply, reply.body, too_large);
  }
  if (!read.ok()) return failure(read.message());
  return reply;
}

std::string HttpStatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace qor
