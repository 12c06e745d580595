// The network connection under an SSH session: a TCP connection to the
// server or to a proxy, or a TLS connection to a proxy, and the HTTP
// CONNECT tunnel through such a proxy.
//
// A Connection is owned by one thread at a time and closed by its
// destructor (or Close) on every path. For TLS, the SSH layer needs a plain
// descriptor: SshFd() starts a relay thread that moves bytes between the TLS
// connection and one end of a socket pair, and hands out the other end; the
// relay ends when either side closes or shuts down, and Close joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

class Connection {
 public:
  // A TCP connection to host:port (every address of host is tried in turn)
  // within timeout. Errors: "dial tcp <host>:<port>: <reason>". When tried
  // is given, it receives the last address a connect was attempted to
  // ("<ip>:<port>", "[<ipv6>]:<port>"), or "" when the name did not resolve.
  static Result<std::unique_ptr<Connection>> DialTcp(const std::string& host, int64_t port,
                                                     std::chrono::milliseconds timeout,
                                                     std::string* tried = nullptr);
  // A TLS connection to host:port, the TCP connect and the TLS handshake
  // bounded together by timeout. The server's certificate must chain to the
  // system's trusted certificates (OpenSSL's default paths, which honour
  // SSL_CERT_FILE and SSL_CERT_DIR) and name host (a DNS name or an IP
  // address). Only a caller that sends no secret and trusts nothing it
  // receives (a reachability probe) may pass verify false, which accepts any
  // certificate. Errors: the dial's, or "tls: <reason>".
  static Result<std::unique_ptr<Connection>> DialTls(const std::string& host, int64_t port,
                                                     std::chrono::milliseconds timeout,
                                                     bool verify = true);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_tls() const;
  // The TCP socket itself (plain or under TLS), for socket options.
  int socket_fd() const;

  // Writes all of data before the deadline.
  Status WriteAll(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Reads one byte before the deadline. Errors: "unexpected EOF" when the
  // peer closed, "i/o timeout", or the system's error.
  Result<char> ReadByte(std::chrono::steady_clock::time_point deadline);
  // Reads what has arrived, up to n bytes, waiting for something until the
  // deadline; 0 when the peer ended the stream. Errors: "i/o timeout" or
  // the system's error.
  Result<size_t> Read(char* buffer, size_t n, std::chrono::steady_clock::time_point deadline);

  // The peer's address as "<ip>:<port>" ("[<ipv6>]:<port>").
  std::string RemoteAddress() const;

  // The descriptor that carries the stream from now on: the TCP socket, or
  // for TLS one end of a socket pair fed by the relay (started at the first
  // call; bytes already received and not yet read come first). Owned by the
  // Connection; valid until Close.
  Result<int> SshFd();

  // Stops the relay, closes TLS and the sockets. Safe to call twice.
  void Close();

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens a tunnel to host:port through the HTTP proxy at
// proxyAddress:proxyPort (over TLS when useTLS) with a CONNECT request.
// scheme only has to form a valid URL "<scheme>://<host>:<port>" with them;
// the request line carries host and port alone. A Proxy-Authorization header
// (Basic, user and password) is sent only when user is not empty. A reply
// outside 200..299 fails with its status as received ("407 Proxy
// Authentication Required"). On success the connection is positioned at the
// first byte of the tunnel; on failure nothing is left open. Connect, TLS
// set-up and the exchange with the proxy are each bounded by timeout.
// Credentials never appear in an error.
Result<std::unique_ptr<Connection>> ProxyConnection(const std::string& scheme, bool useTLS,
                                                    const std::string& proxyAddress,
                                                    int64_t proxyPort, const std::string& user,
                                                    const std::string& password,
                                                    const std::string& host, int64_t port,
                                                    std::chrono::milliseconds timeout);

// The proxy of the configuration (appConfig's Proxy* settings), the one
// copy of them that sessions and the update client dial with.
struct ProxySettings {
  std::string address;
  int64_t port = 0;
  bool tls = false;
  std::string user;
  std::string password;  // as stored: an EncryptedText, "" for none

  // The password in clear: "" when none is stored, else
  // Decrypt(password, MachineKey()) with its error unchanged. The caller
  // wipes it after use.
  Result<std::string> ClearPassword() const;
};

// The configuration's proxy settings, copied together under the records
// lock (which the caller must not hold).
ProxySettings ConfiguredProxy();

// ProxyConnection above through proxy, with password, its password in
// clear (ProxySettings::ClearPassword).
Result<std::unique_ptr<Connection>> ProxyConnection(const std::string& scheme, const ProxySettings& proxy,
                                                    const std::string& password, const std::string& host,
                                                    int64_t port, std::chrono::milliseconds timeout);

}  // namespace qor
