/*
 * Opens client connections with deadlines: plain TCP, TLS, or a tunnel through an HTTP CONNECT
 * proxy. DialTcp tries each resolved address with a non-blocking connect and returns the socket in
 * blocking mode. DialTls then runs a non-blocking handshake on that socket. Read and WriteAll work
 * on either kind by making non-blocking calls and polling until the deadline. For TLS, SshFd
 * starts a relay thread that pumps bytes between the TLS session and one end of a socket pair,
 * giving the SSH layer a plain descriptor. State::Close stops that thread before anything it uses
 * is freed.
 */
#include "ssh/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/app.h"
#include "core/base64.h"
#include "core/config.h"
#include "core/format.h"
#include "core/ip_address.h"
#include "crypto/crypt.h"
#include "crypto/openssl_util.h"
#include "crypto/secret.h"

namespace qor {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Error text used for every deadline expiry, so callers see one message whichever step ran out of
// time.
constexpr char kTimeout[] = "i/o timeout";
// The longest proxy reply header read before giving up on it.
constexpr size_t kMaxReplyHeader = 64 * 1024;

// Rounded up, so that a wait for it ends at the deadline, not before.
int RemainingMs(SteadyClock::time_point deadline) {
  // Rounding up matters: with 0.2 ms left this yields 1, not 0, so poll does not spin on
  // zero-length waits. The 2^30 cap keeps very long timeouts inside int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until fd is ready for events; false on timeout or error (errno set).
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    // Recomputed on each pass, so retrying after EINTR never extends the deadline.
    int ms = RemainingMs(deadline);
    int rc = poll(&p, 1, ms);
    // A positive result includes POLLERR and POLLHUP. The caller learns the actual error from its
    // next call, or from SO_ERROR after a connect.
    if (rc > 0) return true;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

void SetNonBlocking(int fd, bool on) {
  // Reads the current flags first so that only O_NONBLOCK changes.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// The OpenSSL error of the current thread as text, the queue cleared.
std::string TlsErrorText() {
  const std::string text = TakeOpenSSLError();
  // An empty error queue still gives the caller a message.
  if (text.empty()) return "handshake failed";
  // "error:0A000086:SSL routines::certificate verify failed" -> the reason.
  size_t colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

// "<ip>:<port>", or "[<ipv6>]:<port>".
std::string AddressText(const sockaddr* addr) {
  // Sized for the longest IPv6 text. Families other than IPv4 and IPv6 yield "".
  char ip[INET6_ADDRSTRLEN] = "";
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return Format("%s:%d", ip, ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return Format("[%s]:%d", ip, ntohs(in6->sin6_port));
  }
  return "";
}

// "<scheme>://<host>:<port>" must form a URL: a scheme of a letter followed
// by letters, digits, "+", "-" or ".", and a host without blanks or control
// characters.
Status CheckUrl(const std::string& scheme, const std::string& host, int64_t port) {
  // The port is included in the text so the error quotes the whole URL as it would be written.
  const std::string url = Format("%s://%s:%d", scheme, host, port);
  auto fail = [&](const char* why) { return Status::Error(Format("parse %q: %s", url, why)); };
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) {
    return fail("missing protocol scheme");
  }
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail("invalid character in host name");
  }
  return Status::OK();
}

}  // namespace

struct Connection::State {
  // Owned by State and closed in Close, as are the TLS objects below.
  int fd = -1;  // the TCP socket
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // TLS only, once SshFd() ran: the SSH layer's end and the relay's end.
  int ssh_end = -1;
  int relay_end = -1;
  std::thread relay;

  // Destroying a Connection therefore stops the relay and releases every descriptor.
  ~State() { Close(); }

  void Close() {
    if (relay.joinable()) {
      // The relay ends when its side of the pair reports the end.
      shutdown(ssh_end, SHUT_RDWR);
      relay.join();
    }
    if (ssh_end >= 0) close(ssh_end);
    if (relay_end >= 0) close(relay_end);
    // Everything is reset, so a second Close (explicit, then from the destructor) does nothing.
    ssh_end = relay_end = -1;
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ssl = nullptr;
    ctx = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
  }

  void Relay();
  // After an SSL_read or SSL_write of the relay returned rc <= 0: notes in
  // *read or *write what the TLS layer waits for on the socket and returns
  // true; when the server's side ended instead, ends the SSH layer's stream
  // as well and returns false.
  bool WantsSocket(int rc, bool* read, bool* write);
};

bool Connection::State::WantsSocket(int rc, bool* read, bool* write) {
  // Reliable only because each SSL call is preceded by ERR_clear_error and followed straight away
  // by this check on the same thread.
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: *read = true; return true;
    case SSL_ERROR_WANT_WRITE: *write = true; return true;
    default:
      // The SSH layer then reads end of stream on ssh_end instead of waiting forever.
      shutdown(relay_end, SHUT_RDWR);
      return false;
  }
}

// Moves bytes both ways between the TLS connection and relay_end until one
// side ends. Runs on its own thread; the TLS object is used by nobody else
// meanwhile.
void Connection::State::Relay() {
  // One chunk per direction. A new chunk is read only when the previous one is fully delivered, so
  // a slow side holds back the other side instead of letting bytes pile up.
  char in_buf[16384];
  char out_buf[16384];
  size_t in_len = 0, in_off = 0;    // from the server, for the SSH layer
  size_t out_len = 0, out_off = 0;  // from the SSH layer, for the server
  while (true) {
    bool tcp_read = false, tcp_write = false, pair_read = false, pair_write = false;
    bool progress = true;
    // All four steps are retried until none of them moves a byte. Only then does the relay poll,
    // for exactly the events that the blocked steps asked for.
    while (progress) {
      progress = false;
      tcp_read = tcp_write = pair_read = pair_write = false;
      if (in_off == in_len) {
        // SSL_read first: the TLS layer may hold decrypted bytes already.
        ERR_clear_error();
        int n = SSL_read(ssl, in_buf, sizeof in_buf);
        if (n > 0) {
          in_len = static_cast<size_t>(n);
          in_off = 0;
          progress = true;
        } else if (!WantsSocket(n, &tcp_read, &tcp_write)) {
          return;
        }
      }
      if (in_off < in_len) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE. A hard error ends the
        // relay.
        ssize_t n = send(relay_end, in_buf + in_off, in_len - in_off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          in_off += static_cast<size_t>(n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          pair_write = true;
        } else {
          return;
        }
      }
      if (out_off == out_len) {
        // A return of 0 means the SSH layer's end reached end of stream.
        ssize_t n = recv(relay_end, out_buf, sizeof out_buf, MSG_DONTWAIT);
        if (n > 0) {
          out_len = static_cast<size_t>(n);
          out_off = 0;
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          pair_read = true;
        } else {
          return;  // the SSH layer closed its end or was shut down
        }
      }
      if (out_off < out_len) {
        ERR_clear_error();
        // After WANT_READ or WANT_WRITE, out_off is unchanged, so the next pass retries with the
        // same bytes, as a TLS write retry requires.
        int n = SSL_write(ssl, out_buf + out_off, static_cast<int>(out_len - out_off));
        if (n > 0) {
          out_off += static_cast<size_t>(n);
          progress = true;
        } else if (!WantsSocket(n, &tcp_read, &tcp_write)) {
          return;
        }
      }
    }
    pollfd p[2];
    p[0] = {fd, static_cast<short>((tcp_read ? POLLIN : 0) | (tcp_write ? POLLOUT : 0)), 0};
    p[1] = {relay_end, static_cast<short>((pair_read ? POLLIN : 0) | (pair_write ? POLLOUT : 0)),
            0};
    // No timeout: the relay sleeps until one side can move data or Close shuts the pair down.
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
  }
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::~Connection() = default;

bool Connection::is_tls() const { return state_->ssl != nullptr; }
int Connection::socket_fd() const { return state_->fd; }
void Connection::Close() { state_->Close(); }

Result<std::unique_ptr<Connection>> Connection::DialTcp(const std::string& host, int64_t port,
                                                        std::chrono::milliseconds timeout,
                                                        std::string* tried) {
  // Prefix shared by every error below.
  const std::string where = Format("dial tcp %s:%d", host, port);
  const auto deadline = SteadyClock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  // Cleared first, so a failure before any attempt leaves it empty. Otherwise it ends up holding
  // the last address tried.
  if (tried != nullptr) tried->clear();
  if (port < kUnsetPort || port > kMaxPort) return Status::Error(where + ": invalid port");
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return Status::Error(Format("%s: lookup %s: %s", where, host, gai_strerror(rc)));
  }
  Status last = Status::Error(where + ": no address");
  // Addresses are tried in resolver order, all against one deadline. The error of the last failed
  // attempt is the one returned.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = PosixError(where, errno);
      continue;
    }
    if (tried != nullptr) *tried = AddressText(ai->ai_addr);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // The non-blocking connect reports EINPROGRESS. Writability then signals completion, and
    // SO_ERROR gives the outcome.
    if (rc != 0 && errno == EINPROGRESS) {
      if (WaitFor(fd, POLLOUT, deadline)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
      }
    }
    if (rc == 0) {
      freeaddrinfo(list);
      // Handed back in blocking mode. Read and WriteAll still avoid blocking by passing
      // MSG_DONTWAIT on each call.
      SetNonBlocking(fd, false);
      auto state = std::make_unique<State>();
      state->fd = fd;
      return std::unique_ptr<Connection>(new Connection(std::move(state)));
    }
    // ETIMEDOUT, whether from WaitFor or from the kernel, is reported as "i/o timeout".
    last = errno == ETIMEDOUT ? Status::Error(where + ": " + kTimeout) : PosixError(where, errno);
    close(fd);
    // Once the deadline has passed, any remaining addresses are not tried.
    if (SteadyClock::now() >= deadline) break;
  }
  freeaddrinfo(list);
  return last;
}

Result<std::unique_ptr<Connection>> Connection::DialTls(const std::string& host, int64_t port,
                                                        std::chrono::milliseconds timeout,
                                                        bool verify) {
  // Taken before DialTcp, so the handshake gets only what the connect left of the timeout.
  const auto deadline = SteadyClock::now() + timeout;
  Result<std::unique_ptr<Connection>> tcp = DialTcp(host, port, timeout);
  // Every early return below destroys conn, and State's destructor closes the socket and frees
  // whatever TLS objects exist.
  if (!tcp.ok()) return tcp.status();
  std::unique_ptr<Connection> conn = std::move(*tcp);
  State& s = *conn->state_;
  ERR_clear_error();
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (s.ctx == nullptr) return Status::Error("tls: " + TlsErrorText());
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  // The proxy password travels over this connection: only a certificate
  // that the system trusts, issued for this host, will do.
  if (verify) {
    SSL_CTX_set_default_verify_paths(s.ctx);
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_NONE, nullptr);
  }
  s.ssl = SSL_new(s.ctx);
  if (s.ssl == nullptr) return Status::Error("tls: " + TlsErrorText());
  SSL_set_mode(s.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An IP literal is checked against the certificate's IP entries and gets no SNI. A host name is
  // checked by name and also sent as SNI, even without verification.
  if (IsIpAddress(host)) {
    if (verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), host.c_str());
  } else {
    if (verify) SSL_set1_host(s.ssl, host.c_str());
    SSL_set_tlsext_host_name(s.ssl, host.c_str());
  }
  SSL_set_fd(s.ssl, s.fd);
  // The socket stays non-blocking after the handshake, which Read, WriteAll and the relay's poll
  // loop rely on.
  SetNonBlocking(s.fd, true);
  while (true) {
    ERR_clear_error();
    int rc = SSL_connect(s.ssl);
    if (rc == 1) break;
    int e = SSL_get_error(s.ssl, rc);
    // Only WANT_READ and WANT_WRITE can be waited out. Any other result ends the handshake.
    short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (want == 0) {
      // A failed certificate check is reported with its verification reason rather than the
      // generic queue text.
      long verify = SSL_get_verify_result(s.ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Status::Error(Format("tls: certificate verify failed: %s",
                                    X509_verify_cert_error_string(verify)));
      }
      return Status::Error("tls: " + TlsErrorText());
    }
    if (!WaitFor(s.fd, want, deadline)) {
      return Status::Error(errno == ETIMEDOUT ? "tls: handshake timed out" : PosixError("tls", errno).message());
    }
  }
  return conn;
}

Status Connection::WriteAll(std::string_view data, SteadyClock::time_point deadline) {
  State& s = *state_;
  while (!data.empty()) {
    ssize_t n;
    short want = POLLOUT;
    if (s.ssl != nullptr) {
      ERR_clear_error();
      // On WANT_READ the TLS layer needs incoming data, such as a renegotiation, before the write
      // can go on, so the wait switches to POLLIN.
      int rc = SSL_write(s.ssl, data.data(), static_cast<int>(data.size()));
      n = rc;
      if (rc <= 0) {
        int e = SSL_get_error(s.ssl, rc);
        if (e == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (e != SSL_ERROR_WANT_WRITE) {
          return Status::Error("tls: " + TlsErrorText());
        }
      }
    } else {
      n = send(s.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return PosixError("write", errno);
      }
    }
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (!WaitFor(s.fd, want, deadline)) {
      return errno == ETIMEDOUT ? Status::Error(kTimeout) : PosixError("write", errno);
    }
  }
  return Status::OK();
}

Result<char> Connection::ReadByte(SteadyClock::time_point deadline) {
  char c;
  // Reading a single byte lets ProxyConnection stop exactly at the end of the proxy's header. A
  // return of 0 becomes an error here.
  Result<size_t> n = Read(&c, 1, deadline);
  if (!n.ok()) return n.status();
  if (*n == 0) return Status::Error("unexpected EOF");
  return c;
}

Result<size_t> Connection::Read(char* buffer, size_t n, SteadyClock::time_point deadline) {
  State& s = *state_;
  while (true) {
    short want = POLLIN;
    if (s.ssl != nullptr) {
      ERR_clear_error();
      // Capped so the size fits SSL_read's int argument.
      int rc = SSL_read(s.ssl, buffer, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      int e = SSL_get_error(s.ssl, rc);
      // A clean TLS close or a bare TCP end with an empty error queue both count as end of stream
      // and return 0.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        ERR_clear_error();
        return size_t{0};
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (e != SSL_ERROR_WANT_READ) {
        return Status::Error("tls: " + TlsErrorText());
      }
    } else {
      ssize_t got = recv(s.fd, buffer, n, MSG_DONTWAIT);
      // A return of 0 is passed through as end of stream.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return PosixError("read", errno);
      }
    }
    if (!WaitFor(s.fd, want, deadline)) {
      return errno == ETIMEDOUT ? Status::Error(kTimeout) : PosixError("read", errno);
    }
  }
}

std::string Connection::RemoteAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // "" when the peer address is not available, for example after Close.
  if (getpeername(state_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return AddressText(reinterpret_cast<const sockaddr*>(&addr));
}

Result<int> Connection::SshFd() {
  State& s = *state_;
  // Plain TCP needs no relay. Once the relay runs, later calls return the same descriptor.
  if (s.ssl == nullptr) return s.fd;
  if (s.relay.joinable()) return s.ssh_end;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return PosixError("socketpair", errno);
  }
  s.ssh_end = pair[0];
  s.relay_end = pair[1];
  // Only the relay's end is non-blocking. The SSH layer's end stays blocking.
  SetNonBlocking(s.relay_end, true);
  try {
    // Captures State by reference. This holds because State outlives the thread: Close joins it
    // first. If thread creation fails, the pair stays in State and Close releases it.
    s.relay = std::thread([&s] { s.Relay(); });
  } catch (const std::system_error& e) {
    return Status::Error(Format("unable to start the tls relay: %s", e.what()));
  }
  return s.ssh_end;
}

Result<std::unique_ptr<Connection>> ProxyConnection(const std::string& scheme, bool useTLS,
                                                    const std::string& proxyAddress,
                                                    int64_t proxyPort, const std::string& user,
                                                    const std::string& password,
                                                    const std::string& host, int64_t port,
                                                    std::chrono::milliseconds timeout) {
  Result<std::unique_ptr<Connection>> dialed =
      useTLS ? Connection::DialTls(proxyAddress, proxyPort, timeout)
             : Connection::DialTcp(proxyAddress, proxyPort, timeout);
  if (!dialed.ok()) return dialed.status();
  std::unique_ptr<Connection> conn = std::move(*dialed);
  if (Status s = CheckUrl(scheme, host, port); !s.ok()) return s;

  const std::string target = Format("%s:%d", host, port);
  // The target goes both in the request line and in the Host header.
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                        "\r\nUser-Agent: " + ClientName() + "\r\n";
  if (!user.empty()) {
    std::string credentials = user + ":" + password;
    // Basic credentials travel inside request, so the request is wiped after writing as well as
    // credentials.
    request += "Proxy-Authorization: Basic " + Base64Encode(credentials) + "\r\n";
    Wipe(credentials);
  }
  request += "\r\n";
  const auto deadline = SteadyClock::now() + timeout;
  Status written = conn->WriteAll(request, deadline);
  Wipe(request);
  if (!written.ok()) return written;

  // Byte by byte up to the empty line: what follows is the server's, and
  // may have arrived in the same packet.
  std::string status_line;
  std::string line;
  size_t total = 0;
  while (true) {
    Result<char> c = conn->ReadByte(deadline);
    if (!c.ok()) return c.status();
    // Every byte counts, CR and LF included, so a reply longer than 64 KiB is refused even if it
    // would have ended.
    if (++total > kMaxReplyHeader) return Status::Error("proxy reply header too long");
    if (*c != '\n') {
      line += *c;
      continue;
    }
    // Lines may end in CRLF or a bare LF. Header lines after the status line are skipped, and only
    // the empty line matters.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (status_line.empty()) {
      if (line.empty()) return Status::Error("malformed HTTP response: empty status line");
      status_line = line;
    } else if (line.empty()) {
      break;
    }
    line.clear();
  }
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || status_line.compare(0, 7, "HTTP/1.") != 0 ||
      status_line[8] != ' ' || !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[11])) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    // "HTTP/1.1 200 Connection established" and the bare "HTTP/1.1 200" pass. The minor version
    // character is not checked.
    return Status::Error(Format("malformed HTTP response %q", status_line));
  }
  const std::string status = status_line.substr(9);
  // Any 2xx opens the tunnel. Otherwise the error is the code and reason, for example "407 Proxy
  // Authentication Required".
  if (status[0] == '2') return conn;
  return Status::Error(status);
}

Result<std::string> ProxySettings::ClearPassword() const {
  // An empty stored password means none is set. Otherwise it is decrypted with the machine key.
  if (password.empty()) return std::string();
  return Decrypt(password, MachineKey());
}

ProxySettings ConfiguredProxy() {
  auto records = ReadRecords();
  return ProxySettings{.address = appConfig.ProxyAddress,
                       .port = appConfig.ProxyPort,
                       .tls = appConfig.ProxyTLSEnabled,
                       .user = appConfig.ProxyUser,
                       .password = appConfig.ProxyPassword};
}

Result<std::unique_ptr<Connection>> ProxyConnection(const std::string& scheme, const ProxySettings& proxy,
                                                    const std::string& password, const std::string& host,
                                                    int64_t port, std::chrono::milliseconds timeout) {
  // proxy.password is not used here. The caller passes the clear text, for example from
  // ClearPassword.
  return ProxyConnection(scheme, proxy.tls, proxy.address, proxy.port, proxy.user, password, host, port, timeout);
}

}  // namespace qor
