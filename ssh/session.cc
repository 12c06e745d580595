#include "ssh/session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/ascii.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/safe_path.h"
#include "crypto/crypt.h"
#include "crypto/secret.h"

namespace qor {
namespace {

std::mutex timings_mu;
SessionTimings timings;  // guarded by timings_mu

// Host-key algorithms the SSH library negotiates by default, in its order.
// A pinned key's family is moved to the front, so that a server with
// several host keys presents the pinned one.
constexpr const char* kHostKeyAlgorithms[] = {
    "ssh-ed25519",         "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256", "rsa-sha2-512",        "rsa-sha2-256",
};

// The preference list for a session whose known keys for hostname are
// pinned: their families first, in file order, then the rest. Empty when
// nothing is pinned (the library's default).
std::string HostKeyPreference(const std::string& hostname, const std::vector<AuthorizedKey>& keys) {
  std::vector<std::string> order;
  auto add = [&](const std::string& algorithm) {
    if (std::find(order.begin(), order.end(), algorithm) != order.end()) return;
    if (std::find(std::begin(kHostKeyAlgorithms), std::end(kHostKeyAlgorithms), algorithm) ==
        std::end(kHostKeyAlgorithms)) {
      return;  // not one the library offers
    }
    order.push_back(algorithm);
  };
  for (const AuthorizedKey& k : keys) {
    if (k.Hostname != hostname) continue;
    std::string families = k.Key.HostKeyAlgorithms();
    for (size_t start = 0; start <= families.size();) {
      size_t comma = families.find(',', start);
      if (comma == std::string::npos) comma = families.size();
      add(families.substr(start, comma - start));
      start = comma + 1;
    }
  }
  if (order.empty()) return "";
  for (const char* a : kHostKeyAlgorithms) add(a);
  std::string out;
  for (const std::string& a : order) out += (out.empty() ? "" : ",") + a;
  return out;
}

// Says that the server's key went unchecked once a day for each mailbox and
// key (LogWarningOnce): a service that polls every minute would otherwise
// repeat the same line at every job.
void WarnHostKeyUnchecked(int64_t seq, const std::string& mailbox, const ssh::PublicKey& key) {
  logger.LogWarningOnce(Format("host key unchecked\n%s\n%s %s", mailbox, key.Type(), key.Base64()),
                        Format("[%d] [%s] Host key validation is off: the server public key {%s %s} was not checked",
                               seq, mailbox, key.Type(), key.Base64()));
}

// What a session needs of its mailbox (its stored fields; the folder lists
// are left out) and of the configuration's proxy, copied under the records
// lock.
struct Settings {
  MailboxData mailbox;
  ProxySettings proxy;
};

Settings ReadSettings(const Mailbox& mb) {
  Settings s;
  s.proxy = ConfiguredProxy();
  auto lock = ReadRecords();
  s.mailbox = mb;
  s.mailbox.SendFolders.clear();
  s.mailbox.ReceiveFolders.clear();
  return s;
}

void SetSocketOptions(int fd) {
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // No-delay on: the SSH library writes each packet as it makes it and then
  // waits for the answer, so with Nagle's algorithm a small packet (a read
  // request, a channel window adjustment) waits behind an unacknowledged
  // one for the server's delayed acknowledgement. Measured on loopback:
  // downloads ran at two thirds of the speed with it on.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The outcome of one connection attempt.
struct Attempt {
  Result<Session> session = Status::Error("");
  bool retry = false;       // the handshake failed in a way worth another attempt
  bool negotiated = false;  // the failure came after the negotiation
};

// Handshake, host-key check and authentication over an open connection.
// Errors are the raw texts; the caller adds the context.
Attempt Negotiate(int64_t seq, const MailboxData& m, std::unique_ptr<Connection> conn,
                  const ssh::PrivateKey& signer, const std::string& password,
                  const std::vector<AuthorizedKey>& keys, std::chrono::milliseconds timeout) {
  Attempt out;
  Result<int> fd = conn->SshFd();
  if (!fd.ok()) {
    out.session = fd.status();
    return out;
  }
  const std::string hostname = Format("%s:%d", m.Address, m.Port);
  ssh::ClientOptions options;
  options.user = m.User;
  options.host = m.Address;
  options.timeout = timeout;
  if (m.ValidateHostKey) options.host_key_algorithms = HostKeyPreference(hostname, keys);

  ssh::HandshakeFailure failure = ssh::HandshakeFailure::kNone;
  Result<std::unique_ptr<ssh::Client>> client = ssh::Client::Connect(*fd, options, &failure);
  if (!client.ok()) {
    out.session = client.status();
    out.retry = failure == ssh::HandshakeFailure::kClosed ||
                failure == ssh::HandshakeFailure::kBannerTooLong;
    return out;
  }
  // The server's key is checked before any credential is sent.
  Result<ssh::PublicKey> server_key = (*client)->ServerKey();
  if (!server_key.ok()) {
    out.session = server_key.status();
    return out;
  }
  if (Status st = verifyHostKey(hostname, *server_key, m.ValidateHostKey, keys, seq, m.Name); !st.ok()) {
    out.session = st;
    return out;
  }
  if (!m.ValidateHostKey) WarnHostKeyUnchecked(seq, m.Name, *server_key);

  std::vector<std::string> attempted;
  bool authenticated = false;
  auto outcome = [&](Result<ssh::AuthResult> r) -> Status {
    if (!r.ok()) return r.status();
    authenticated = *r == ssh::AuthResult::kSuccess;
    return Status::OK();
  };
  Status auth;
  if (m.PublicKeyAuthentication) {
    attempted.push_back("publickey");
    auth = outcome((*client)->AuthenticatePublicKey(signer));
  }
  if (auth.ok() && !authenticated && m.PasswordAuthentication) {
    attempted.push_back("password");
    auth = outcome((*client)->AuthenticatePassword(password));
  }
  if (!auth.ok()) {
    // A server that hangs up during authentication ends the handshake too.
    out.retry = (*client)->PeerClosed();
    out.session = auth;
    return out;
  }
  if (!authenticated) {
    std::string methods;
    for (const std::string& method : attempted) methods += (methods.empty() ? "" : " ") + method;
    out.session = Status::Error(Format(
        "unable to authenticate, attempted methods [%s], no supported methods remain", methods));
    return out;
  }

  Result<std::unique_ptr<ssh::Sftp>> sftp = (*client)->StartSftp();
  if (!sftp.ok()) {
    out.session = Status::Error(Format("unable to start sftp client. Error: %s", sftp.message()));
    out.negotiated = true;
    return out;  // the client, then the connection, close on the way out
  }
  Session session;
  session.conn = std::move(conn);
  session.sshClient = std::move(*client);
  session.sftpClient = std::move(*sftp);
  out.session = std::move(session);
  return out;
}

// The first field and the key of an authorized-keys line, read as the usual
// authorized-keys format reads it: an optional options field (here the
// address and port), the key type and the Base64 key, then a comment.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "<base64 key>[ comment]".
Result<ssh::PublicKey> ParseKeyField(std::string_view in) {
  in = TrimAsciiSpace(in);
  size_t end = 0;
  while (end < in.size() && !IsBlank(in[end])) ++end;
  return ssh::PublicKey::FromBase64(in.substr(0, end));
}

Result<ssh::PublicKey> ParseAuthorizedKeyLine(std::string_view line) {
  const Status none = Status::Error("no key found");
  line = TrimAsciiSpace(line);
  if (line.empty() || line[0] == '#') return none;
  size_t i = 0;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  if (i == line.size()) return none;
  // "<type> <key>": the key type in front.
  if (Result<ssh::PublicKey> key = ParseKeyField(line.substr(i)); key.ok()) return key;
  // "<options> <type> <key>": an options field in front (quotes may hold
  // blanks).
  bool quoted = false;
  for (i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!quoted && IsBlank(c)) break;
    if (c == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i == line.size()) return none;
  std::string_view rest = line.substr(i);
  size_t j = 0;
  while (j < rest.size() && !IsBlank(rest[j])) ++j;
  if (j == rest.size()) return none;
  if (Result<ssh::PublicKey> key = ParseKeyField(rest.substr(j)); key.ok()) return key;
  return none;
}

// Why a line that is not three fields separated by single blanks is no key
// line, in the user's terms; nullptr for the lines meant to be skipped (empty
// lines and comments).
const char* WhyNotAKeyLine(std::string_view line, size_t fields) {
  if (TrimAsciiSpace(line).empty() || line[0] == '#') return nullptr;
  if (line.find('\t') != std::string_view::npos) return "the fields are separated by a tab, not by one blank";
  if (line.front() == ' ') return "it begins with a blank";
  if (line.back() == ' ') return "it ends with a blank";
  if (line.find("  ") != std::string_view::npos) return "two blanks in a row";
  if (fields < 3) return "fewer than three fields (address:port, key type, key)";
  return "more than three fields (address:port, key type, key)";
}

// Warns about an ignored line of an authorized-keys file once a day (see
// LogWarningOnce): the file is read again for every connection.
void WarnIgnoredLineOnce(const std::string& file, int64_t number, std::string_view line, const char* why) {
  logger.LogWarningOnce(Format("authorized keys line\n%s\n%d\n%s", file, number, line),
                        Format("Authorized keys file {%s}: line %d ignored, %s", file, number, why));
}

}  // namespace

SessionTimings GetSessionTimings() {
  std::lock_guard lock(timings_mu);
  return timings;
}

void SetSessionTimings(const SessionTimings& t) {
  std::lock_guard lock(timings_mu);
  timings = t;
}

Session& Session::operator=(Session&& other) {
  if (this != &other) {
    Close();
    conn = std::move(other.conn);
    sshClient = std::move(other.sshClient);
    sftpClient = std::move(other.sftpClient);
  }
  return *this;
}

std::string PinnedHostKeyAlgorithms(const std::string& hostname,
                                    const std::vector<AuthorizedKey>& keys) {
  return HostKeyPreference(hostname, keys);
}

void Session::Close() {
  sftpClient.reset();
  sshClient.reset();
  if (conn) conn->Close();
  conn.reset();
}

Status verifyHostKey(const std::string& hostname, const ssh::PublicKey& key, bool validate,
                     const std::vector<AuthorizedKey>& keys, int64_t seq,
                     const std::string& mailbox_name) {
  if (!validate) return Status::OK();
  for (const AuthorizedKey& k : keys) {
    if (k.Hostname == hostname && k.Key == key) return Status::OK();
  }
  logger.LogInfof("[%d] [%s] Server public key {%s %s}", seq, mailbox_name, key.Type(),
                  key.Base64());
  return Status::Error("server public key not found in authorized keys");
}

Result<Session> StartSFTPSession(int64_t seq, const std::shared_ptr<Mailbox>& mb,
                                 const ssh::PrivateKey& signer,
                                 const std::vector<AuthorizedKey>& keys) {
  Settings s = ReadSettings(*mb);
  const MailboxData& m = s.mailbox;
  const SessionTimings t = GetSessionTimings();

  if (!m.PasswordAuthentication && !m.PublicKeyAuthentication) {
    return Status::Error("no authentication method provided");
  }
  if (m.PublicKeyAuthentication && signer.empty()) return Status::Error("private key not provided");
  std::string password;
  if (m.PasswordAuthentication && !m.Password.empty()) {
    Result<std::string> clear = Decrypt(m.Password, MachineKey());
    if (!clear.ok()) return Status::Error("unable to decrypt mailbox password");
    password = std::move(*clear);
  }
  Wipe(s.mailbox.Password);
  WipeOnExit wipe_password(password);

  logger.LogInfof("[%d] Starting session for user [%s] with client version [%s]...", seq, m.User,
                  appInfo.Version);

  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Connection> conn;
    if (m.ConnectionByProxy) {
      if (s.proxy.address.empty()) {
        return Status::Error("unable to open proxy connection. Error: server proxy not configured");
      }
      logger.LogInfof("[%d] [%s] Starting proxy connection to {%s:%d} by proxy server {%s:%d}...",
                      seq, m.Name, m.Address, m.Port, s.proxy.address, s.proxy.port);
      Result<std::string> proxy_password = s.proxy.ClearPassword();
      if (!proxy_password.ok()) return proxy_password.status();
      Result<std::unique_ptr<Connection>> tunnel =
          ProxyConnection(AsciiLower(m.Protocol), s.proxy, *proxy_password, m.Address, m.Port, t.timeout);
      Wipe(*proxy_password);
      if (!tunnel.ok()) {
        return Status::Error(Format("unable to open proxy connection. Error: %s", tunnel.message()));
      }
      conn = std::move(*tunnel);
    } else {
      logger.LogInfof("[%d] [%s] Starting tcp connection to {%s:%d}...", seq, m.Name, m.Address, m.Port);
      Result<std::unique_ptr<Connection>> tcp = Connection::DialTcp(m.Address, m.Port, t.timeout);
      if (!tcp.ok()) {
        return Status::Error(Format("unable to open tcp connection. Error: %s", tcp.message()));
      }
      conn = std::move(*tcp);
    }
    // No further progress lines: a failure below names its step, and a
    // service polling many mailboxes would log them at every job.
    if (!conn->is_tls()) SetSocketOptions(conn->socket_fd());

    Attempt a = Negotiate(seq, m, std::move(conn), signer, password, keys, t.timeout);
    if (a.session.ok()) return std::move(a.session);
    const std::string& error = a.session.message();
    if (a.negotiated) return a.session.status();
    if (!a.retry || attempt >= kSessionAttempts) {
      return Status::Error(Format("SSH negotiation failed. Error: %s", error));
    }
    const int64_t pause_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(t.retry_pause).count();
    logger.LogWarningf(
        "[%d] [%s] SSH negotiation failed with error: %s, remaining attempts %d, next retry in %d seconds",
        seq, m.Name, error, kSessionAttempts - attempt, pause_seconds);
    std::this_thread::sleep_for(t.retry_pause);
  }
}

Result<std::vector<AuthorizedKey>> LoadAuthorizedKeys(const std::string& path) {
  const std::string file = ExpandPath(path);
  if (file.empty()) return std::vector<AuthorizedKey>{};
  // The keys that a server is trusted by are never taken from another
  // account's link.
  if (Status s = CheckLinksOwned(file); !s.ok()) {
    return Status::Error(Format("unable to open authorized public key. Error: %s", s.message()));
  }
  Result<int> opened = Files().Open(file, O_RDONLY, 0, "open " + file, FinalLink::kFollow);
  if (opened.status().IsNotFound()) {
    // A build without the bank's host keys ships no file: nothing is known,
    // and a mailbox that checks host keys refuses its server, logging the
    // key it presented.
    logger.LogInfoOnce(Format("authorized keys not found\n%s", file),
                       Format("Authorized keys file {%s} not found, no server public key is known", file));
    return std::vector<AuthorizedKey>{};
  }
  if (!opened.ok()) {
    return Status::Error(Format("unable to open authorized public key. Error: %s", opened.message()));
  }
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { Files().CloseQuietly(fd); }
  } closer{fd};

  // Lines of at most kMaxLine bytes before their LF. A longer line is
  // skipped with a warning (the lines after it still count); a read error
  // ends the reading with the keys found so far and a warning that names
  // the line where it stopped.
  constexpr size_t kMaxLine = 65535;
  std::vector<AuthorizedKey> keys;
  Status failed;
  int64_t line_number = 0;
  auto take_line = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
      size_t blank = line.find(' ', from);
      if (blank == std::string_view::npos) {
        fields.push_back(line.substr(from));
        break;
      }
      fields.push_back(line.substr(from, blank - from));
      from = blank + 1;
    }
    ++line_number;
    if (fields.size() != 3) {  // not a key line
      if (const char* why = WhyNotAKeyLine(line, fields.size())) WarnIgnoredLineOnce(file, line_number, line, why);
      return true;
    }
    Result<ssh::PublicKey> key = ParseAuthorizedKeyLine(line);
    if (!key.ok()) {
      failed = Status::Error(Format("unable to read authorized public key {%s}. Error: %s",
                                    fields[0], key.message()));
      return false;
    }
    keys.push_back(AuthorizedKey{std::string(fields[0]), std::move(*key)});
    return true;
  };

  std::string line;
  bool too_long = false;  // the line under way passed kMaxLine: only its start is in line
  auto end_line = [&]() -> bool {
    if (too_long) {
      ++line_number;
      WarnIgnoredLineOnce(file, line_number, line.substr(0, 64),
                          Format("longer than %d bytes", kMaxLine).c_str());
    } else if (!take_line(line)) {
      return false;
    }
    line.clear();
    too_long = false;
    return true;
  };
  char buf[65536];
  while (true) {
    Result<size_t> n = Files().Read(fd, buf, sizeof buf, "read");
    if (!n.ok()) {
      logger.LogWarningf("Authorized keys file {%s}: reading stopped at line %d. Error: %s", file,
                         line_number + 1, n.message());
      return keys;
    }
    if (*n == 0) break;
    for (size_t k = 0; k < *n; ++k) {
      if (buf[k] == '\n') {
        if (!end_line()) return failed;
      } else if (line.size() == kMaxLine) {
        too_long = true;
      } else if (!too_long) {
        line += buf[k];
      }
    }
  }
  if ((!line.empty() || too_long) && !end_line()) return failed;
  return keys;
}

Result<SessionKeys> LoadConfiguredKeys() {
  std::string key_path, key_password, authorized_path;
  {
    auto records = ReadRecords();
    key_path = appConfig.PrivateKey;
    key_password = appConfig.PrivateKeyPassword;
    authorized_path = appConfig.AuthorizedKeys;
  }
  SessionKeys out;
  Result<ssh::PrivateKey> signer = LoadPrivateKey(key_path, key_password);
  if (!signer.ok()) return signer.status();
  out.signer = std::move(*signer);
  Result<std::vector<AuthorizedKey>> keys = LoadAuthorizedKeys(authorized_path);
  if (!keys.ok()) return keys.status();
  out.keys = std::move(*keys);
  return out;
}

Result<ssh::PrivateKey> LoadPrivateKey(const std::string& path, const std::string& password) {
  const std::string file = ExpandPath(path);
  if (file.empty()) return ssh::PrivateKey();
  // Another account's link would choose the key that this one signs with.
  if (Status s = CheckLinksOwned(file); !s.ok()) {
    return Status::Error(Format("unable to open private key file. Error: %s", s.message()));
  }
  Result<std::string> data = ReadSecretFile(file, FinalLink::kFollow);
  if (data.status().IsNotFound()) {
    // No key file, no key: sessions offer no public-key authentication.
    // Nothing is shipped in its place, since a key that came with the
    // program would be the same on every installation.
    logger.LogWarningOnce(Format("private key not found\n%s", file),
                          Format("Private key file {%s} not found, public key authentication is not offered", file));
    return ssh::PrivateKey();
  }
  if (!data.ok()) return Status::Error(Format("unable to open private key file. Error: %s", data.message()));
  Result<ssh::PrivateKey> key = LoadPrivateKeyData(*data, password);
  Wipe(*data);
  return key;
}

Result<ssh::PrivateKey> LoadPrivateKeyData(std::string_view pem, const std::string& password) {
  std::string passphrase;
  if (!password.empty()) {
    Result<std::string> clear = Decrypt(password, MachineKey());
    if (!clear.ok()) return Status::Error("invalid private key password");
    passphrase = std::move(*clear);
  }
  Result<ssh::PrivateKey> key = ssh::PrivateKey::Parse(pem, passphrase);
  Wipe(passphrase);
  if (!key.ok()) return Status::Error(Format("unable to read private key. Error: %s", key.message()));
  return key;
}

}  // namespace qor
