#include "portal/https_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/base64.h"
#include "core/format.h"
#include "core/ip_address.h"
#include "crypto/crypt.h"
#include "crypto/secret.h"

namespace qor {

namespace {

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

// The reason of a failed request as the library reports it. A certificate
// is named by OpenSSL's verdict on its chain; a chain that verified failed
// the library's own check of the host name or address.
std::string Reason(httplib::Error error, const httplib::SSLClient& client, const std::string& host, int port) {
  switch (error) {
    case httplib::Error::Connection:
      return Format("dial tcp %s:%d: unable to connect", host, port);
    case httplib::Error::ConnectionTimeout:
      return Format("dial tcp %s:%d: i/o timeout", host, port);
    case httplib::Error::Read:
      return "unable to read the reply";
    case httplib::Error::Write:
      return "unable to send the request";
    case httplib::Error::Compression:
      return "unable to decompress the reply";
    case httplib::Error::SSLConnection: {
      const unsigned long e = ERR_peek_error();  // the first: what failed the handshake
      const char* why = e != 0 ? ERR_reason_error_string(e) : nullptr;
      return why != nullptr ? Format("tls: handshake failed: %s", why) : "tls: handshake failed";
    }
    case httplib::Error::SSLLoadingCerts:
      return "tls: unable to load the trusted certificates";
    case httplib::Error::SSLServerVerification: {
      long verdict = client.get_openssl_verify_result();
      if (verdict == X509_V_OK) {
        verdict = IsIpAddress(host) ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
      }
      return Format("tls: certificate verify failed: %s", X509_verify_cert_error_string(verdict));
    }
    default:
      return httplib::to_string(error);
  }
}

// Ends a request at its deadline, whatever it waits for then: the connect,
// the handshake, the reply's headers or its body. The library's time-outs
// bound each read alone, so a server that sends a byte now and then could
// otherwise keep a request going for ever.
//
// It holds a duplicate of every socket that the client opens and, once the
// deadline has passed, shuts their reading side down: a connect in progress
// is abandoned and a waiting read ends at once. The writing side stays, so
// the client's last words on the connection (the TLS close) raise no
// SIGPIPE. Being its own, a duplicate still names that socket when it is
// shut down, even if the client has closed its descriptor and the number
// has gone to another file meanwhile.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::time_point at) : at_(at), thread_([this] { Run(); }) {}
  ~Deadline() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Called with each socket the client creates, before it connects. A
  // socket that cannot be watched is shut down at once: a request without
  // a bound fails instead.
  void Watch(int fd) {
    std::lock_guard l(mu_);
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      ::shutdown(fd, SHUT_RD);
      return;
    }
    fds_.push_back(copy);
    if (passed_) ::shutdown(copy, SHUT_RD);
  }

  bool passed() {
    std::lock_guard l(mu_);
    return passed_;
  }

 private:
  void Run() {
    std::unique_lock l(mu_);
    if (cv_.wait_until(l, at_, [this] { return done_; })) return;
    passed_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RD);
  }

  const std::chrono::steady_clock::time_point at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;     // guarded by mu_
  bool passed_ = false;   // guarded by mu_
  std::vector<int> fds_;  // guarded by mu_; the duplicates, closed by the destructor
  std::thread thread_;    // last: starts once the rest exists
};

// Holds what the reply sends outside its body to a bound: the status line
// and header fields (interim replies included) before the body, the chunk
// lines and trailer fields between and after its pieces. The library reads
// these into memory with no bound of its own, so the bytes are counted
// where OpenSSL receives them: the header of each TLS record of application
// data, which OpenSSL reports before it reads the record's content.
//
// The count starts after the handshake and again at each piece of the
// body (the head parsed, a piece delivered). A record that arrives while
// more than the bound has come since then, with none of it body, ends the
// connection: its reading side is shut down and what the kernel already
// holds of it is dropped unread, so the library's read fails at once and
// takes nothing more into memory. The count is of whole records, a few
// bytes of framing each above the text they carry.
//
// Used only on the thread that sends the request: OpenSSL calls back on
// the thread that reads.
class HeadBound {
 public:
  explicit HeadBound(std::size_t max) : max_(max) {}
  HeadBound(const HeadBound&) = delete;
  HeadBound& operator=(const HeadBound&) = delete;

  // Watches every connection made with ctx; this object must outlive them.
  void Attach(SSL_CTX* ctx) {
    SSL_CTX_set_msg_callback_arg(ctx, this);
    SSL_CTX_set_msg_callback(ctx, &HeadBound::OnMessage);
  }

  // Called with the parsed head and with each piece of the body.
  void BodyReached() { since_ = 0; }

  bool exceeded() const { return exceeded_; }

 private:
  static void OnMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl,
                        void* arg) {
    if (write_p != 0) return;  // what the client sends
    auto* self = static_cast<HeadBound*>(arg);
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (content_type == SSL3_RT_HEADER && len >= 5) {
      self->last_ = 0;
      // During the handshake of TLS 1.3 its own messages travel as
      // application data too.
      if (bytes[0] != SSL3_RT_APPLICATION_DATA || !SSL_is_init_finished(ssl)) return;
      if (self->since_ > self->max_) self->Cut(SSL_get_fd(ssl));
      self->last_ = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
      self->since_ += self->last_;
    } else if (content_type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 && bytes[0] != SSL3_RT_APPLICATION_DATA) {
      // A session ticket or key update of TLS 1.3: not the reply's.
      self->since_ -= std::min(self->since_, self->last_);
      self->last_ = 0;
    }
  }

  void Cut(int fd) {
    exceeded_ = true;
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RD);
    // Once its reading side is shut, the socket takes in nothing new and
    // reports its end after what it holds.
    char scratch[16384];
    while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
  }

  const std::size_t max_;
  std::size_t since_ = 0;  // application data received since the last piece of body
  std::size_t last_ = 0;   // the part of since_ that the record being read brought
  bool exceeded_ = false;
};

// A decimal Content-Length; false for anything else.
bool ParseLength(const std::string& text, uint64_t* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

Result<HttpsReply> PostMultipart(const HttpsPostRequest& request) {
  const std::string url = "https://" + request.host + request.path;
  auto failure = [&](const std::string& reason) { return Status::Error(Format("Post %q: %s", url, reason)); };
  const std::string boundary = RandomBoundary();
  if (boundary.empty()) return failure("random source failed");

  try {
    // Outlives the client, whose connections report to it.
    HeadBound head(request.max_reply_header);
    httplib::SSLClient client(request.host, request.port);
    if (!client.is_valid()) return failure("tls: unable to set up a connection");
    client.enable_server_certificate_verification(true);
    SSL_CTX_set_min_proto_version(client.ssl_context(), TLS1_2_VERSION);
    const time_t seconds = static_cast<time_t>(request.timeout.count());
    client.set_connection_timeout(seconds);
    client.set_read_timeout(seconds);
    client.set_write_timeout(seconds);
    client.set_keep_alive(false);
    client.set_follow_location(false);
    head.Attach(client.ssl_context());

    httplib::Request req;
    req.method = "POST";
    req.path = request.path;
    req.set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.set_header("User-Agent", ClientName());
    // Set here rather than through the library, which leaves the header out
    // when both texts are empty.
    std::string credentials = request.user + ":" + request.password;
    std::string authorization = "Basic " + Base64Encode(credentials);
    req.set_header("Authorization", authorization);
    Wipe(credentials);
    Wipe(authorization);
    req.body = MultipartBody(request.fields, boundary);

    // The reply's size is bounded while it arrives: a declared length at
    // once, the body (after any decompression) as it grows.
    HttpsReply reply;
    bool too_large = false;
    req.response_handler = [&](const httplib::Response& res) {
      head.BodyReached();
      uint64_t length = 0;
      if (!res.has_header("Content-Encoding") && ParseLength(res.get_header_value("Content-Length"), &length) &&
          length > request.max_reply) {
        too_large = true;
        return false;
      }
      return true;
    };
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      head.BodyReached();
      if (reply.body.size() + n > request.max_reply) {
        too_large = true;
        return false;
      }
      reply.body.append(data, n);
      return true;
    };

    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    bool sent, too_slow;
    ERR_clear_error();
    {
      Deadline deadline(std::chrono::steady_clock::now() + request.timeout);
      client.set_socket_options([&deadline](socket_t fd) { deadline.Watch(fd); });
      sent = client.send(req, res, error);
      too_slow = deadline.passed();
    }
    for (auto& [name, value] : req.headers) {
      if (name == "Authorization") Wipe(value);
    }
    if (head.exceeded()) {
      return failure(Format("reply header too large: more than %d bytes", request.max_reply_header));
    }
    if (too_large) return failure(Format("reply too large: more than %d bytes", request.max_reply));
    if (too_slow) return failure(Format("no complete reply within %d seconds", request.timeout.count()));
    if (!sent) return failure(Reason(error, client, request.host, request.port));
    reply.status = res.status;
    reply.content_type = res.get_header_value("Content-Type");
    return reply;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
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
