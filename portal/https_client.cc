#include "portal/https_client.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/base64.h"
#include "core/crypt.h"
#include "core/format.h"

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

std::string Reason(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "unable to connect";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Read:
      return "unable to read the reply";
    case httplib::Error::Write:
      return "unable to send the request";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "unable to load the trusted certificates";
    case httplib::Error::SSLServerVerification:
      return "server certificate or host name not trusted";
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

}  // namespace

Result<HttpsReply> PostMultipart(const HttpsPostRequest& request) {
  const std::string url = "https://" + request.host + request.path;
  auto failure = [&](const std::string& reason) {
    return Status::Error(Format("Post %q: %s", url, reason));
  };
  const std::string boundary = RandomBoundary();
  if (boundary.empty()) return failure("random source failed");

  try {
    httplib::SSLClient client(request.host, request.port);
    client.enable_server_certificate_verification(true);
    const time_t seconds = static_cast<time_t>(request.timeout.count());
    client.set_connection_timeout(seconds);
    client.set_read_timeout(seconds);
    client.set_write_timeout(seconds);
    client.set_keep_alive(false);
    client.set_follow_location(false);

    httplib::Request req;
    req.method = "POST";
    req.path = request.path;
    req.set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.set_header("User-Agent", ClientName());
    // Set here rather than through the library, which leaves the header out
    // when both texts are empty.
    req.set_header("Authorization", "Basic " + Base64Encode(request.user + ":" + request.password));
    req.body = MultipartBody(request.fields, boundary);

    // The reply is read through a receiver so that its size is bounded
    // while it arrives.
    HttpsReply reply;
    bool too_large = false;
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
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
    {
      Deadline deadline(std::chrono::steady_clock::now() + request.timeout);
      client.set_socket_options([&deadline](socket_t fd) { deadline.Watch(fd); });
      sent = client.send(req, res, error);
      too_slow = deadline.passed();
    }
    if (too_large) return Status::Error("reply too large");
    if (too_slow) return failure(Format("no complete reply within %d seconds", request.timeout.count()));
    if (!sent) return failure(Reason(error));
    reply.status = res.status;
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
