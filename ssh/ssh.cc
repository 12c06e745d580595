#include "ssh/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/ascii.h"
#include "core/base64.h"
#include "core/format.h"
#include "crypto/secret.h"

namespace qor::ssh {
namespace {

using SteadyClock = std::chrono::steady_clock;

thread_local const ThreadDeadline* thread_deadline = nullptr;

// "50 s", or "800 ms" for a time that is no whole number of seconds.
std::string Duration(std::chrono::milliseconds time) {
  const int64_t ms = time.count();
  return ms % 1000 == 0 ? Format("%d s", ms / 1000) : Format("%d ms", ms);
}

// The error of a call that made no progress for the client's time-out, or
// that the thread's overall deadline ended.
std::string TimedOut(std::chrono::milliseconds timeout) {
  if (const ThreadDeadline* d = thread_deadline; d != nullptr && SteadyClock::now() >= d->at()) {
    return d->reason();
  }
  return "the server did not answer for " + Duration(timeout);
}

// Ciphers in order of preference, both directions: the library's default
// set, AES-GCM first. With the processor's AES instructions AES-GCM costs a
// fraction of chacha20-poly1305, the library's own first choice, and the
// cipher is a large part of a transfer's work. A server that offers only
// another cipher of the set still connects.
constexpr char kCiphers[] =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr";
constexpr size_t kWriteOverhead = 64;

// The first SSH string (uint32 length, bytes) of blob: a wire-form key's
// type name, an OpenSSH private-key file's cipher name.
Result<std::string> FirstString(std::string_view blob) {
  if (blob.size() < 4) return Status::Error("short key");
  uint32_t n = (uint8_t(blob[0]) << 24) | (uint8_t(blob[1]) << 16) | (uint8_t(blob[2]) << 8) |
               uint8_t(blob[3]);
  if (n == 0 || n > blob.size() - 4) return Status::Error("short key");
  return std::string(blob.substr(4, n));
}

// ---- Library initialisation ----

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    // The library's own log stays off: it is no trace of ours, and nothing
    // of it may end up next to credentials.
    ssh_set_log_level(SSH_LOG_NOLOG);
  });
}

// The encryption a private-key file declares. Only for clear error texts:
// the library decides what the file really is.
enum class KeyProtection { kUnknown, kPlain, kEncrypted };

KeyProtection ProtectionOf(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
    return KeyProtection::kEncrypted;
  }
  constexpr std::string_view kOpenSsh = "-----BEGIN OPENSSH PRIVATE KEY-----";
  if (size_t at = text.find(kOpenSsh); at != std::string_view::npos) {
    // Base64 body: "openssh-key-v1\0", then the cipher name as an SSH string.
    std::string body;
    size_t end = text.find("-----END", at + kOpenSsh.size());
    for (char c : text.substr(at + kOpenSsh.size(), end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : end - at - kOpenSsh.size())) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    Result<std::string> raw = Base64Decode(body);
    Wipe(body);
    if (!raw.ok()) return KeyProtection::kUnknown;
    constexpr std::string_view kMagic("openssh-key-v1\0", 15);
    KeyProtection out = KeyProtection::kUnknown;
    if (raw->compare(0, kMagic.size(), kMagic) == 0) {
      Result<std::string> cipher = FirstString(std::string_view(*raw).substr(kMagic.size()));
      if (cipher.ok()) out = *cipher == "none" ? KeyProtection::kPlain : KeyProtection::kEncrypted;
    }
    // An unencrypted key lies here in clear.
    Wipe(*raw);
    return out;
  }
  if (text.find("-----BEGIN") != std::string_view::npos &&
      text.find("PRIVATE KEY-----") != std::string_view::npos) {
    return text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos
               ? KeyProtection::kEncrypted
               : KeyProtection::kPlain;
  }
  return KeyProtection::kUnknown;
}

}  // namespace

// ---- Watchdog ----

// The state the watchdog shares with one Client: its socket and the
// deadline of the blocking call under way (0 = none).
struct Watch {
  int fd = -1;
  std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds
  std::atomic<bool> fired{false};
};

namespace {

class Watchdog {
 public:
  // Never destroyed: threads that are not joined (see Main in
  // cli/startup.cc) may still end sessions while the process exits.
  static Watchdog& Get() {
    static Watchdog* instance = new Watchdog;
    return *instance;
  }

  void Add(Watch* w) {
    std::lock_guard lock(mu_);
    watches_.insert(w);
    if (!started_) {
      // Detached: one watchdog serves every client until the process ends,
      // which never waits for it; it holds nothing that needs releasing.
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    cv_.notify_all();
  }

  // After Remove returns the watchdog never touches w or its socket again.
  void Remove(Watch* w) {
    std::lock_guard lock(mu_);
    watches_.erase(w);
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      int64_t now = SteadyClock::now().time_since_epoch().count();
      for (Watch* w : watches_) {
        int64_t d = w->deadline.load();
        if (d != 0 && now > d) {
          // The blocked call returns with an error; the socket is done.
          w->fired = true;
          w->deadline = 0;
          shutdown(w->fd, SHUT_RDWR);
        }
      }
      // Idle without clients; a few checks a second with them.
      cv_.wait(lock, [this] { return !watches_.empty(); });
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // a client was added
  std::unordered_set<Watch*> watches_;  // guarded by mu_
  bool started_ = false;                // guarded by mu_
};

}  // namespace

// Arms the client's watchdog for one blocking call; Progress() restarts the
// clock after data arrived.
class CallGuard {
 public:
  explicit CallGuard(Client* c) : c_(c) { Progress(); }
  ~CallGuard() { c_->watch_->deadline = 0; }
  void Progress() {
    SteadyClock::time_point at = SteadyClock::now() + c_->timeout_;
    if (const ThreadDeadline* d = ThreadDeadline::Current(); d != nullptr) at = std::min(at, d->at());
    c_->watch_->deadline = at.time_since_epoch().count();
  }

 private:
  Client* c_;
};

ThreadDeadline::ThreadDeadline(std::chrono::steady_clock::time_point at, std::string reason)
    : outer_(thread_deadline), at_(at), reason_(std::move(reason)) {
  if (outer_ != nullptr && outer_->at_ <= at_) {
    at_ = outer_->at_;
    reason_ = outer_->reason_;
  }
  thread_deadline = this;
}

ThreadDeadline::~ThreadDeadline() { thread_deadline = outer_; }

const ThreadDeadline* ThreadDeadline::Current() { return thread_deadline; }

// ---- Keys ----

Result<PublicKey> PublicKey::FromBase64(std::string_view text) {
  Initialize();
  Result<std::string> blob = Base64Decode(text);
  if (!blob.ok()) return blob.status();
  Result<std::string> type = FirstString(*blob);
  if (!type.ok()) return type.status();
  enum ssh_keytypes_e kind = ssh_key_type_from_name(type->c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return Status::Error(Format("unknown key type %q", *type));
  ssh_key key = nullptr;
  const std::string b64(text);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), kind, &key) != SSH_OK) {
    return Status::Error(Format("invalid %s key", *type));
  }
  ssh_key_free(key);
  PublicKey out;
  out.type_ = std::move(*type);
  out.blob_ = std::move(*blob);
  return out;
}

std::string PublicKey::Base64() const { return Base64Encode(blob_); }

std::string PublicKey::HostKeyAlgorithms() const {
  if (type_ == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256";
  return type_;
}

namespace {

Result<PublicKey> ExportPublic(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) {
    return Status::Error("unable to export public key");
  }
  std::string text(b64);
  ssh_string_free_char(b64);
  return PublicKey::FromBase64(text);
}

}  // namespace

Result<PrivateKey> PrivateKey::Parse(std::string_view data, std::string_view passphrase) {
  Initialize();
  KeyProtection protection = ProtectionOf(data);
  if (protection == KeyProtection::kUnknown) return Status::Error("no key found");
  if (passphrase.empty() && protection == KeyProtection::kEncrypted) {
    return Status::Error("this private key is passphrase protected");
  }
  if (!passphrase.empty() && protection == KeyProtection::kPlain) {
    return Status::Error("not an encrypted key");
  }
  // Never a null passphrase: the crypto library would then ask on the
  // terminal for one.
  std::string copy(data);  // the library wants a terminated text
  std::string pass(passphrase);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(copy.c_str(), pass.c_str(), nullptr, nullptr, &key);
  Wipe(copy);
  Wipe(pass);
  if (rc != SSH_OK || key == nullptr) {
    return Status::Error(protection == KeyProtection::kEncrypted ? "decryption password incorrect"
                                                                 : "invalid private key");
  }
  PrivateKey out;
  out.key_ = std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
  return out;
}

PublicKey PrivateKey::Public() const {
  if (!key_) return {};
  Result<PublicKey> pub = ExportPublic(key_.get());
  return pub.ok() ? *pub : PublicKey{};
}

// ---- Client ----

Client::Client(ssh_session_struct* session, int fd, int library_fd,
               std::chrono::milliseconds timeout)
    : session_(session),
      fd_(fd),
      library_fd_(library_fd),
      timeout_(timeout),
      watch_(std::make_shared<Watch>()) {
  watch_->fd = fd;
  Watchdog::Get().Add(watch_.get());
}

Client::~Client() {
  Watchdog::Get().Remove(watch_.get());
  // The library holds its own copy of the caller's descriptor. It closes
  // that copy itself when the connection fails; otherwise the copy is still
  // open here and stays open through ssh_disconnect and ssh_free, so it is
  // closed last, by us.
  socket_t held = connect_called_ ? ssh_get_fd(session_) : library_fd_;
  ssh_disconnect(session_);
  ssh_free(session_);
  if (held != SSH_INVALID_SOCKET) close(held);
}

Status Client::LastError(std::string_view context) {
  std::string text = watch_->fired      ? TimedOut(timeout_)
                     : !refused_.ok()   ? refused_.message()
                                        : ssh_get_error(session_);
  if (text.empty()) text = "unknown error";
  return Status::Error(context.empty() ? text : std::string(context) + ": " + text);
}

Result<std::unique_ptr<Client>> Client::Connect(int fd, const ClientOptions& options,
                                                HandshakeFailure* failure) {
  Initialize();
  if (failure) *failure = HandshakeFailure::kOther;
  ssh_session s = ssh_new();
  if (s == nullptr) return Status::Error("unable to create ssh session");
  // The library gets a copy of the descriptor: it may close its copy on
  // errors, while fd stays the caller's (and the watchdog's) until the
  // caller closes it.
  socket_t sock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (sock < 0) {
    ssh_free(s);
    return PosixError("dup", errno);
  }
  // From here the Client owns s and sock; its destructor frees them.
  std::unique_ptr<Client> client(new Client(s, fd, sock, options.timeout));
  int no = 0;
  int verbosity = SSH_LOG_NOLOG;
  long ms = std::max<long>(1, static_cast<long>(options.timeout.count()));
  long seconds = ms / 1000, micros = (ms % 1000) * 1000;
  // The program reads no user or system SSH configuration and keeps no
  // known-hosts file: host keys are checked by the caller.
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOST,
                            options.host.empty() ? "server" : options.host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_FD, &sock) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == SSH_OK;
  if (ok && !options.host_key_algorithms.empty()) {
    ok = ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, options.host_key_algorithms.c_str()) == SSH_OK;
  }
  if (!ok) return client->LastError("ssh options");
  // Set after the host, which may hold a "user@" part. The library refuses
  // names such as "DOMAIN\user" with -1 but stores and sends them all the
  // same, so the result is not checked.
  ssh_options_set(s, SSH_OPTIONS_USER, options.user.c_str());

  int rc;
  {
    CallGuard guard(client.get());
    client->connect_called_ = true;
    rc = ssh_connect(s);
  }
  if (rc == SSH_OK) {
    if (failure) *failure = HandshakeFailure::kNone;
    return client;
  }
  Status error = client->LastError("");
  const bool timed_out = client->watch_->fired ||
                         std::string_view(ssh_get_error(s)).find("Timeout") != std::string_view::npos;
  if (timed_out && ssh_get_serverbanner(s) == nullptr) {
    // The connection stands, but what came on it (if anything) was no
    // identification line.
    error = Status::Error("connected but no SSH banner within " + Duration(options.timeout));
  }
  if (failure && !client->watch_->fired) {
    std::string_view text = ssh_get_error(s);
    if (text.find("too large banner") != std::string_view::npos) {
      // The library signals this condition only through its error text.
      *failure = HandshakeFailure::kBannerTooLong;
    } else if (client->PeerClosed()) {
      *failure = HandshakeFailure::kClosed;
    }
  }
  return error;
}

void Client::Refuse(Status why) {
  if (!refused_.ok()) return;
  refused_ = std::move(why);
  // The blocked call, and every later one, fails at once.
  shutdown(fd_, SHUT_RDWR);
}

bool Client::PeerClosed() const {
  if (watch_->fired) return false;
  // Our descriptor still reads what the library saw: end of stream (after a
  // reset too) gives 0.
  char probe;
  return recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

Result<PublicKey> Client::ServerKey() {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session_, &key) != SSH_OK || key == nullptr) {
    return LastError("unable to read the server key");
  }
  Result<PublicKey> out = ExportPublic(key);
  ssh_key_free(key);
  return out;
}

namespace {

// kSuccess, kPartial or kDenied; an error (without text) otherwise.
Result<AuthResult> AuthOutcome(int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS: return AuthResult::kSuccess;
    case SSH_AUTH_PARTIAL: return AuthResult::kPartial;
    case SSH_AUTH_DENIED: return AuthResult::kDenied;
    default: return Status::Error("");
  }
}

}  // namespace

Result<AuthResult> Client::AuthenticatePublicKey(const PrivateKey& key) {
  if (key.empty()) return Status::Error("no private key");
  int rc;
  {
    CallGuard guard(this);
    rc = ssh_userauth_publickey(session_, nullptr, key.key_.get());
  }
  Result<AuthResult> r = AuthOutcome(rc);
  if (!r.ok()) return LastError("public key authentication");
  return r;
}

Result<AuthResult> Client::AuthenticatePassword(const std::string& password) {
  int rc;
  {
    CallGuard guard(this);
    rc = ssh_userauth_password(session_, nullptr, password.c_str());
  }
  Result<AuthResult> r = AuthOutcome(rc);
  if (!r.ok()) return LastError("password authentication");
  return r;
}

Result<std::unique_ptr<Sftp>> Client::StartSftp() {
  CallGuard guard(this);
  sftp_session sftp = sftp_new(session_);
  if (sftp == nullptr) return LastError("");
  // Watches the channel from before the first reply (the version).
  std::unique_ptr<Sftp> out(new Sftp(this, sftp));
  if (sftp_init(sftp) != SSH_OK) {
    int code = sftp_get_error(sftp);
    if (watch_->fired || code == SSH_FX_OK) return LastError("");
    return out->LastError("");
  }
  return out;
}

// ---- SFTP replies ----

namespace {

// Channel data the server may send beyond what has been read: more than
// the window that the library grants ever lets through.
constexpr size_t kMaxUnread = 8 << 20;
// Of a status reply's message, the start kept for error texts.
constexpr size_t kStatusMessageKept = 1024;
// Length, type, id, code, message length, message start.
constexpr size_t kStatusHead = 4 + 1 + 4 + 4 + 4 + kStatusMessageKept;
// Notes on replies kept for the errors of their requests.
constexpr size_t kNotesKept = 64;

uint32_t GetU32(const char* p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) |
         (uint32_t(uint8_t(p[2])) << 8) | uint32_t(uint8_t(p[3]));
}

// The text of an SFTP status code that a server sent; empty for codes that
// are no server status (the connection or the library failed).
std::string_view StatusText(int code) {
  switch (code) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH: return "file does not exist";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    default: return "";
  }
}

bool IsNotFound(int code) { return code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH; }

// How servers usually word a code's message, which says nothing more.
std::string_view UsualMessage(int code) {
  switch (code) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    default: return "";
  }
}

// The text of a server's status answer: its code's, followed by the
// server's own message when that says more ("failure: fsync: disk array
// degraded").
std::string StatusAnswerText(int code, std::string_view message) {
  std::string_view known = StatusText(code);
  std::string text = known.empty() ? Format("sftp error %d", code) : std::string(known);
  while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.remove_suffix(1);
  const std::string lower = AsciiLower(message);
  if (lower.empty() || lower == known || lower == UsualMessage(code)) return text;
  return text + ": " + std::string(message);
}

}  // namespace

// What was wrong with the reply to one request: a failure status that the
// server sent, or a reply the library cannot read.
struct ReplyNote {
  uint32_t id = 0;
  std::string text;  // the error's text
  bool not_found = false;
};

// Follows the SFTP replies on the channel as the library receives them:
// the library hands every piece of channel data to OnData before anyone
// reads it, and the channel's counter says how much has been read, so the
// replies' boundaries are known before the library reads a reply's length
// and makes room for it. A reply longer than its kind allows ends the
// session there (its data is dropped, the socket shut down). What a reply
// says against its request is noted, so that the request's error carries
// what the server said (the message of a failure status) or what was wrong
// with the reply.
struct ReplyCheck {
  explicit ReplyCheck(Client* c) : client(c) {
    callbacks.userdata = this;
    callbacks.channel_data_function = &ReplyCheck::OnData;
    ssh_callbacks_init(&callbacks);
  }

  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
    return static_cast<ReplyCheck*>(self)->Look(static_cast<const char*>(data), len, is_stderr != 0);
  }

  // data is all the channel holds unread (len bytes); returns how many
  // bytes to drop from it: none, unless the session was refused.
  int Look(const char* data, uint32_t len, bool is_stderr) {
    if (!client->refused_.ok()) return static_cast<int>(len);
    if (len > kMaxUnread) {
      return Refuse(Format("the server sent more than %d bytes ahead of what was read", kMaxUnread), len);
    }
    if (is_stderr) return 0;
    const uint64_t base = taken.in_bytes;  // channel offset of data[0]
    const uint64_t end = base + len;
    // Data read before it was looked at: the boundaries are lost.
    if (parsed < base) return Refuse("the SFTP replies could not be followed", len);
    while (parsed < end) {
      const char* p = data + (parsed - base);
      const size_t available = static_cast<size_t>(end - parsed);
      if (head.size() < 5) {
        // The length and the type come first.
        const size_t n = std::min(5 - head.size(), available);
        head.append(p, n);
        parsed += n;
        if (head.size() < 5) break;
        length = GetU32(head.data());
        const uint8_t type = static_cast<uint8_t>(head[4]);
        const uint32_t limit = type == SSH_FXP_DATA ? kMaxDataReply : kMaxReply;
        if (length > limit) {
          return Refuse(Format("reply too large: the server announced %d bytes, more than the %d that the "
                               "request allows",
                               length, limit),
                        len);
        }
        if (length < 5) {
          return Refuse(Format("the server sent a reply of %d bytes, too short for any", length), len);
        }
        continue;
      }
      const uint64_t reply_end = reply_start + 4 + length;
      const uint8_t type = static_cast<uint8_t>(head[4]);
      // Of a status its fields, of names their count: length, type, id,
      // count.
      const size_t wanted = type == SSH_FXP_STATUS ? kStatusHead : type == SSH_FXP_NAME ? 13 : 5;
      if (head.size() < wanted) {
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({wanted - head.size(), available, reply_end - parsed}));
        head.append(p, n);
        parsed += n;
      } else {
        parsed = std::min(end, reply_end);
      }
      if (parsed == reply_end) {
        Keep(type);
        reply_start = parsed;
        head.clear();
      }
    }
    return 0;
  }

  int Refuse(std::string why, uint32_t len) {
    client->Refuse(Status::Error(std::move(why)));
    // Nothing of it stays with the library.
    return static_cast<int>(len);
  }

  // Notes what the complete reply in head says against its request: a
  // failure status, or more names than its bytes can hold (each takes at
  // least its name's and long name's lengths and the attribute flags).
  void Keep(uint8_t type) {
    if (head.size() < 13) return;  // too short for either: the library says so
    ReplyNote note;
    note.id = GetU32(head.data() + 5);
    const uint32_t value = GetU32(head.data() + 9);
    if (type == SSH_FXP_STATUS && value != SSH_FX_OK) {
      std::string_view message;
      if (head.size() >= 17) {
        message = std::string_view(head).substr(17, std::min<size_t>(GetU32(head.data() + 13), head.size() - 17));
      }
      note.text = StatusAnswerText(static_cast<int>(value), message);
      note.not_found = IsNotFound(static_cast<int>(value));
    } else if (type == SSH_FXP_NAME && value > (length - 9) / 12) {
      note.text = Format("the server's listing reply claims %d names in %d bytes", value, length);
    } else {
      return;
    }
    notes.push_back(std::move(note));
    if (notes.size() > kNotesKept) notes.pop_front();
  }

  const ReplyNote* NoteOf(uint32_t id) const {
    for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }

  Client* client;
  ssh_channel_callbacks_struct callbacks{};
  ssh_counter_struct taken{};  // in_bytes: the channel data read so far
  uint64_t parsed = 0;         // channel offset up to which data was looked at
  uint64_t reply_start = 0;    // channel offset of the reply under way
  uint32_t length = 0;         // its length field, once head holds it
  std::string head;            // its first bytes: length, type, and a status's fields
  std::deque<ReplyNote> notes;  // newest last
};

// ---- SFTP ----

Sftp::Sftp(Client* client, sftp_session_struct* sftp)
    : client_(client), sftp_(sftp), replies_(std::make_unique<ReplyCheck>(client)) {
  ssh_channel_set_counter(sftp_->channel, &replies_->taken);
  ssh_set_channel_callbacks(sftp_->channel, &replies_->callbacks);
}

// The channel, which calls into replies_, goes first.
Sftp::~Sftp() { sftp_free(sftp_); }

Status Sftp::LastError(std::string_view context) { return ErrorOf(context, sftp_->id_counter); }

Status Sftp::ErrorOf(std::string_view context, uint32_t request_id) {
  std::string text;
  bool not_found = false;
  if (client_->watch_->fired) {
    text = TimedOut(client_->timeout_);
  } else if (!client_->refused_.ok()) {
    text = client_->refused_.message();
  } else if (const ReplyNote* note = replies_->NoteOf(request_id)) {
    text = note->text;
    not_found = note->not_found;
  } else {
    // Nothing noted on the reply: the connection failed, or the library
    // refused what the server sent, and its own text says why.
    const int code = sftp_get_error(sftp_);
    const char* e = ssh_get_error(client_->session_);
    std::string_view known = StatusText(code);
    text = (e && *e) ? std::string(e) : !known.empty() ? std::string(known) : Format("sftp error %d", code);
  }
  std::string message = context.empty() ? text : std::string(context) + ": " + text;
  return not_found ? Status::NotFound(message) : Status::Error(message);
}

void Sftp::Settle() {
  // A failed write is not this request's failure: the file keeps the error
  // and returns it from its own next call.
  if (writing_ != nullptr) (void)writing_->Flush();
}

Result<std::unique_ptr<File>> Sftp::Open(const std::string& path, int flags, mode_t mode) {
  Settle();
  CallGuard guard(client_);
  sftp_file f = sftp_open(sftp_, path.c_str(), flags, mode);
  if (f == nullptr) return LastError("");
  return std::unique_ptr<File>(new File(this, f));
}

namespace {

// Sets the kind of file that out describes: type as the server gave it,
// or, when it gave none (protocol version 3), as out's permissions say.
void SetKind(FileAttributes& out, uint8_t type) {
  if (type == 0 || type == SSH_FILEXFER_TYPE_UNKNOWN) {
    switch (out.permissions & S_IFMT) {
      case S_IFDIR: type = SSH_FILEXFER_TYPE_DIRECTORY; break;
      case S_IFREG: type = SSH_FILEXFER_TYPE_REGULAR; break;
      case S_IFLNK: type = SSH_FILEXFER_TYPE_SYMLINK; break;
      default: break;
    }
  }
  out.is_dir = type == SSH_FILEXFER_TYPE_DIRECTORY;
  out.is_regular = type == SSH_FILEXFER_TYPE_REGULAR;
  out.is_symlink = type == SSH_FILEXFER_TYPE_SYMLINK;
}

// The attributes without the name (ReadDir sets it itself).
FileAttributes ToAttributes(sftp_attributes a) {
  FileAttributes out;
  out.size = static_cast<int64_t>(a->size);
  out.has_size = (a->flags & SSH_FILEXFER_ATTR_SIZE) != 0;
  out.mtime = a->mtime64 != 0 ? static_cast<int64_t>(a->mtime64) : a->mtime;
  out.permissions = a->permissions;
  SetKind(out, a->type);
  return out;
}

}  // namespace

Result<std::vector<FileAttributes>> Sftp::ReadDir(const std::string& path, size_t max_entries) {
  Settle();
  CallGuard guard(client_);
  sftp_dir dir = sftp_opendir(sftp_, path.c_str());
  if (dir == nullptr) return LastError("");
  std::vector<FileAttributes> entries;
  Status error;
  while (sftp_attributes a = sftp_readdir(sftp_, dir)) {
    guard.Progress();
    std::string_view name = a->name ? a->name : "";
    if (name != "." && name != "..") {
      if (entries.size() >= max_entries) {
        sftp_attributes_free(a);
        error = Status::Error(Format("the folder holds more than %d entries, the most that one listing takes",
                                     max_entries));
        break;
      }
      FileAttributes entry = ToAttributes(a);
      // Of a name too long for any folder only the start is kept: enough
      // to name the entry in a warning.
      entry.long_name = name.size() > kMaxNameLength;
      entry.name = name.substr(0, entry.long_name ? kLongNameStart : name.size());
      entries.push_back(std::move(entry));
    }
    sftp_attributes_free(a);
  }
  if (error.ok() && sftp_dir_eof(dir) != 1) error = LastError("");
  sftp_closedir(dir);
  if (!error.ok()) return error;
  return entries;
}

Result<FileAttributes> Sftp::Stat(const std::string& path) {
  Settle();
  CallGuard guard(client_);
  sftp_attributes a = sftp_stat(sftp_, path.c_str());
  if (a == nullptr) return LastError("");
  FileAttributes out = ToAttributes(a);
  sftp_attributes_free(a);
  return out;
}

Status Sftp::Remove(const std::string& path) {
  Settle();
  CallGuard guard(client_);
  return sftp_unlink(sftp_, path.c_str()) == 0 ? Status::OK() : LastError("");
}

Status Sftp::Rename(const std::string& from, const std::string& to) {
  Settle();
  CallGuard guard(client_);
  return sftp_rename(sftp_, from.c_str(), to.c_str()) == 0 ? Status::OK() : LastError("");
}

Status Sftp::Mkdir(const std::string& path, mode_t mode) {
  Settle();
  CallGuard guard(client_);
  return sftp_mkdir(sftp_, path.c_str(), mode) == 0 ? Status::OK() : LastError("");
}

// A caller that wants the server's answer closes the file itself; here the
// handle is only released.
File::~File() { (void)Close(); }

Status File::Close() {
  if (file_ == nullptr) return Status::OK();
  Status flushed = Flush();
  sftp_->Settle();
  CallGuard guard(sftp_->client_);
  int rc = sftp_close(file_);
  file_ = nullptr;
  if (!flushed.ok()) return flushed;
  return rc == SSH_NO_ERROR ? Status::OK() : sftp_->LastError("close");
}

Result<size_t> File::Read(void* buffer, size_t n) {
  sftp_->Settle();
  CallGuard guard(sftp_->client_);
  sftp_seek64(file_, offset_);
  ssize_t r = sftp_read(file_, buffer, std::min(n, kSftpPacket));
  if (r < 0) return sftp_->LastError("");
  offset_ += static_cast<uint64_t>(r);
  return static_cast<size_t>(r);
}

Result<bool> File::Sync() {
  if (!sftp_extension_supported(sftp_->sftp_, "fsync@openssh.com", "1")) return false;
  if (Status s = Flush(); !s.ok()) return s;
  CallGuard guard(sftp_->client_);
  if (sftp_fsync(file_) != 0) return sftp_->LastError("");
  return true;
}

namespace {

void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

// The longest status answer taken from a server (its message included).
constexpr uint32_t kMaxStatusLength = 64 << 10;

}  // namespace

// The library's writes wait for each answer. To keep several writes in
// flight, File sends its write requests and reads their status answers on
// the SFTP channel itself (protocol version 3), with ids from the library's
// own counter. The library never sees those answers: every other request
// of the Sftp waits until they are all in (Sftp::Settle).

void File::AppendRequest(uint8_t type, uint32_t id, std::string_view fields, std::string_view data) {
  const size_t handle = ssh_string_len(file_->handle);
  PutU32(request_, static_cast<uint32_t>(1 + 4 + 4 + handle + fields.size() + data.size()));
  request_.push_back(static_cast<char>(type));
  PutU32(request_, id);
  PutU32(request_, static_cast<uint32_t>(handle));
  request_.append(static_cast<const char*>(ssh_string_data(file_->handle)), handle);
  request_.append(fields);
  request_.append(data);
}

Status File::SendRequests() {
  // One channel write: the library sends it in as few packets as the
  // channel allows.
  std::string_view rest = request_;
  while (!rest.empty()) {
    int n = ssh_channel_write(sftp_->sftp_->channel, rest.data(), static_cast<uint32_t>(rest.size()));
    if (n <= 0) {
      request_.clear();
      return sftp_->client_->LastError("");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  request_.clear();
  return Status::OK();
}

Status File::SendWrite(std::string_view data, bool then_stat) {
  const uint32_t id = ++sftp_->sftp_->id_counter;
  std::string fields;
  PutU64(fields, offset_);
  PutU32(fields, static_cast<uint32_t>(data.size()));
  AppendRequest(SSH_FXP_WRITE, id, fields, data);
  const uint32_t stat_id = then_stat ? ++sftp_->sftp_->id_counter : 0;
  if (then_stat) AppendRequest(SSH_FXP_FSTAT, stat_id, {});
  if (Status s = SendRequests(); !s.ok()) return s;
  writes_.push_back(id);
  offset_ += data.size();
  if (then_stat) {
    // Its answer comes among those of the writes (AwaitWrite keeps it).
    stat_id_ = stat_id;
    stat_type_ = 0;
    writes_.push_back(stat_id);
  }
  return Status::OK();
}

Status File::ReadChannel(char* p, size_t n) {
  ssh_channel channel = sftp_->sftp_->channel;
  while (n > 0) {
    int r = ssh_channel_read(channel, p, static_cast<uint32_t>(std::min<size_t>(n, 1u << 30)), 0);
    if (r < 0) return sftp_->client_->LastError("");
    if (r == 0) {
      // Nothing read and no end of file from the server: the read was
      // cut short by the time-out, not by the server closing.
      const bool closed = !sftp_->client_->watch_->fired && ssh_channel_is_eof(channel);
      return closed ? Status::Error("connection closed by the server")
                    : Status::Error(TimedOut(sftp_->client_->timeout_));
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Status::OK();
}

Status File::AwaitWrite() {
  auto read_exactly = [&](char* p, size_t n) { return ReadChannel(p, n); };
  // A broken answer leaves the channel out of step: no later answer can be
  // trusted, so every later call fails.
  auto broken = [&](Status s) {
    writes_.clear();
    if (write_error_.ok()) write_error_ = s;
    return s;
  };
  char head[9];  // length, type, id
  if (Status s = read_exactly(head, sizeof head); !s.ok()) return broken(s);
  const uint32_t length = GetU32(head);
  const uint32_t id = GetU32(head + 5);
  if (length < 5 + 4 || length > kMaxStatusLength) {
    return broken(Status::Error("bad answer to a write"));
  }
  std::string body(length - 5, '\0');
  if (Status s = read_exactly(body.data(), body.size()); !s.ok()) return broken(s);
  auto it = std::find(writes_.begin(), writes_.end(), id);
  if (it != writes_.end() && id == stat_id_) return KeepStatAnswer(it, static_cast<uint8_t>(head[4]), std::move(body));
  if (static_cast<uint8_t>(head[4]) != SSH_FXP_STATUS || it == writes_.end()) {
    return broken(Status::Error("bad answer to a write"));
  }
  writes_.erase(it);
  const uint32_t code = GetU32(body.data());
  if (code != SSH_FX_OK && write_error_.ok()) {
    // code, then the message as an SSH string
    std::string_view message;
    if (body.size() >= 8) {
      message = std::string_view(body).substr(8, std::min<size_t>(GetU32(body.data() + 4), body.size() - 8));
    }
    write_error_ = Status::Error(StatusAnswerText(static_cast<int>(code), message));
  }
  return Status::OK();
}

Status File::Write(std::string_view data, bool last) {
  if (!write_error_.ok()) return write_error_;
  if (file_ == nullptr || file_->handle == nullptr) return Status::Error("file is closed");
  if (sftp_->writing_ != this) sftp_->Settle();
  CallGuard guard(sftp_->client_);
  // One write request must fit one SSH channel packet (kSftpPacket bytes
  // with servers' usual limit): a request split in two leaves its small
  // second half behind, waiting for an acknowledgement. A request carries
  // 25 bytes and the handle besides the data, the channel layer a few
  // bytes more (measured: 10); kWriteOverhead leaves room for both.
  const size_t handle = ssh_string_len(file_->handle);
  const size_t chunk = kSftpPacket - std::min<size_t>(kSftpPacket / 2, kWriteOverhead + handle);
  while (!data.empty()) {
    while (writes_.size() >= static_cast<size_t>(kSftpWritesInFlight)) {
      if (Status s = AwaitWrite(); !s.ok()) return s;
      guard.Progress();
    }
    if (!write_error_.ok()) return write_error_;
    size_t n = std::min(data.size(), chunk);
    if (Status s = SendWrite(data.substr(0, n), last && n == data.size()); !s.ok()) {
      writes_.clear();
      write_error_ = s;
      return s;
    }
    sftp_->writing_ = this;
    guard.Progress();
    data.remove_prefix(n);
  }
  return Status::OK();
}

Status File::Flush() {
  if (!writes_.empty()) {
    CallGuard guard(sftp_->client_);
    while (!writes_.empty()) {
      if (!AwaitWrite().ok()) break;  // the error is kept in write_error_
      guard.Progress();
    }
  }
  if (sftp_->writing_ == this) sftp_->writing_ = nullptr;
  return write_error_;
}

namespace {

// The error that a status answer's code stands for.
Status StatusError(uint32_t code) {
  std::string_view text = StatusText(static_cast<int>(code));
  return Status::Error(text.empty() ? Format("sftp error %d", code) : std::string(text));
}

// The attributes that an ATTRS answer carries after its id (protocol
// version 3).
Result<FileAttributes> ParseAttributes(std::string_view in) {
  auto take = [&](uint32_t* v) {
    if (in.size() < 4) return false;
    *v = GetU32(in.data());
    in.remove_prefix(4);
    return true;
  };
  const Status bad = Status::Error("bad attributes from the server");
  FileAttributes out;
  uint32_t flags, high, low, unused;
  if (!take(&flags)) return bad;
  if (flags & SSH_FILEXFER_ATTR_SIZE) {
    if (!take(&high) || !take(&low)) return bad;
    out.size = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
    out.has_size = true;
  }
  if ((flags & SSH_FILEXFER_ATTR_UIDGID) && (!take(&unused) || !take(&unused))) return bad;
  if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) && !take(&out.permissions)) return bad;
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    uint32_t mtime;
    if (!take(&unused) || !take(&mtime)) return bad;
    out.mtime = mtime;
  }
  // Extended attributes may follow; nothing here uses them.
  SetKind(out, 0);
  return out;
}

}  // namespace

Status File::KeepStatAnswer(std::vector<uint32_t>::iterator it, uint8_t type, std::string body) {
  writes_.erase(it);
  stat_id_ = 0;
  stat_type_ = type;
  stat_answer_ = std::move(body);
  return Status::OK();
}

Status File::FlushAndStat(Result<FileAttributes>* attributes) {
  *attributes = Status::Error("file is closed");
  if (!write_error_.ok()) return write_error_;
  if (file_ == nullptr || file_->handle == nullptr) return Status::Error("file is closed");
  if (sftp_->writing_ != this) sftp_->Settle();
  if (stat_id_ == 0 && stat_type_ == 0) {
    // Not asked with the last write (an empty file, or no Write said
    // last): asked now. The server answers it after the writes before it,
    // so the size it gives is what they left.
    CallGuard guard(sftp_->client_);
    const uint32_t id = ++sftp_->sftp_->id_counter;
    AppendRequest(SSH_FXP_FSTAT, id, {});
    if (Status s = SendRequests(); !s.ok()) {
      writes_.clear();
      write_error_ = s;
      return s;
    }
    stat_id_ = id;
    writes_.push_back(id);
    sftp_->writing_ = this;
  }
  if (Status s = Flush(); !s.ok()) {
    stat_id_ = 0;
    return s;
  }
  if (stat_type_ == SSH_FXP_ATTRS) {
    *attributes = ParseAttributes(stat_answer_);
  } else if (stat_type_ == SSH_FXP_STATUS && stat_answer_.size() >= 4) {
    *attributes = StatusError(GetU32(stat_answer_.data()));
  } else {
    *attributes = Status::Error("bad answer to a stat");
  }
  return Status::OK();
}

// A whole read in the file's own requests, so that the attribute requests
// can travel among the reads: the library waits for each answer of those
// in its own calls and keeps the others in arrival order, which would
// leave a read waiting for an answer that came already.
Result<ReadReport> File::ReadWhole(uint64_t size_hint, std::span<char> buffer,
                                   const std::function<Status(std::string_view)>& sink) {
  if (buffer.size() < kSftpPacket) return Status::Error("read buffer too small");
  if (file_ == nullptr || file_->handle == nullptr) return Status::Error("file is closed");
  sftp_->Settle();
  CallGuard guard(sftp_->client_);

  enum class Ask { kRead, kStartStat, kProbe, kEndStat, kIgnore };
  struct Request {
    uint32_t id = 0;
    Ask ask = Ask::kRead;
    uint64_t offset = 0;
    uint32_t length = 0;
    bool answered = false;
    bool eof = false;   // the answer said end of file
    uint32_t got = 0;   // the bytes the answer carried
    bool held = false;  // they wait in data: the answer came before its turn
    std::string data;
  };
  std::deque<Request> reads;  // in file order; answered ones wait for their turn
  std::list<Request> others;  // the other requests in flight
  ReadReport report;
  uint64_t end = size_hint;    // where the reads stop: the hint until the server gives the size
  uint64_t next = 0;           // the offset of the next read to ask for
  uint64_t position = 0;       // the end of what sink has been given
  bool checks_asked = false;   // the probe and the last stat follow the last read asked
  bool stopped = false;        // no more reads: an end of file, an error
  Status failed;               // why the read stopped, unless at an end of file
  size_t filled = 0;           // bytes of buffer that sink has not had yet
  std::string scratch;         // answers whose data is not wanted

  // Requests are gathered and go out together before the next answer is
  // read.
  auto ask = [&](Ask what, uint64_t offset, uint32_t length, bool first = false) -> Status {
    const uint32_t id = ++sftp_->sftp_->id_counter;
    std::string fields;
    uint8_t type = SSH_FXP_FSTAT;
    if (what == Ask::kRead || what == Ask::kProbe) {
      type = SSH_FXP_READ;
      PutU64(fields, offset);
      PutU32(fields, length);
    }
    AppendRequest(type, id, fields);
    Request r;
    r.id = id;
    r.ask = what;
    r.offset = offset;
    r.length = length;
    if (what != Ask::kRead) {
      others.push_back(std::move(r));
    } else if (first) {
      reads.push_front(std::move(r));
    } else {
      reads.push_back(std::move(r));
    }
    return Status::OK();
  };
  // The probe and the last stat tell how the file stands after the reads:
  // once another read goes out they no longer do.
  auto drop_checks = [&] {
    for (Request& r : others) {
      if (r.ask == Ask::kProbe || r.ask == Ask::kEndStat) r.ask = Ask::kIgnore;
    }
    checks_asked = false;
  };
  auto top_up = [&]() -> Status {
    while (!stopped && next < end && reads.size() < static_cast<size_t>(kSftpReadsInFlight)) {
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kSftpPacket, end - next));
      if (checks_asked) drop_checks();
      if (Status s = ask(Ask::kRead, next, length); !s.ok()) return s;
      next += length;
    }
    if (!stopped && next >= end && !checks_asked) {
      if (Status s = ask(Ask::kProbe, end, 1); !s.ok()) return s;
      if (Status s = ask(Ask::kEndStat, 0, 0); !s.ok()) return s;
      checks_asked = true;
    }
    return Status::OK();
  };
  auto stop = [&](const Status& why) {
    if (failed.ok()) failed = why;
    stopped = true;
    // Still answered in their turn; their data is no longer wanted.
    for (Request& r : reads) r.ask = Ask::kIgnore;
  };
  // Hands the filled part of buffer to sink when less than room is free.
  auto make_room = [&](size_t room) -> Status {
    if (buffer.size() - filled >= room) return Status::OK();
    Status s = sink(std::string_view(buffer.data(), filled));
    filled = 0;
    return s;
  };
  // The bytes of an answer of r that belong to the file as planned.
  auto wanted = [&](const Request& r) -> uint32_t {
    if (r.offset >= end) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(r.got, end - r.offset));
  };
  // Hands on the answered reads at the front, in file order, and asks
  // again for the rest of a short answer.
  auto deliver = [&]() -> Status {
    while (!reads.empty() && reads.front().answered) {
      Request& r = reads.front();
      if (r.ask == Ask::kRead) {
        if (r.eof || r.got == 0) {
          // The file ends here, sooner than planned.
          stop(Status::OK());
        } else {
          const uint32_t n = wanted(r);
          if (r.held) {
            if (Status s = make_room(n); !s.ok()) {
              stop(s);
            } else {
              std::memcpy(buffer.data() + filled, r.data.data(), n);
              filled += n;
            }
          }
          position = r.offset + n;
          const uint64_t planned = std::min<uint64_t>(r.offset + r.length, end);
          if (!stopped && position < planned) {
            const uint32_t rest = static_cast<uint32_t>(planned - position);
            reads.pop_front();
            if (checks_asked) drop_checks();
            if (Status s = ask(Ask::kRead, position, rest, true); !s.ok()) return s;
            continue;
          }
        }
      }
      reads.pop_front();
    }
    return Status::OK();
  };
  auto find = [&](uint32_t id) -> Request* {
    for (Request& r : reads) {
      if (r.id == id) return &r;
    }
    for (Request& r : others) {
      if (r.id == id) return &r;
    }
    return nullptr;
  };

  const Status bad = Status::Error("bad answer to a read");
  if (Status s = ask(Ask::kStartStat, 0, 0); !s.ok()) return s;
  if (Status s = top_up(); !s.ok()) return s;
  while (!reads.empty() || !others.empty()) {
    if (Status s = SendRequests(); !s.ok()) return s;
    char head[9];  // length, type, id
    if (Status s = ReadChannel(head, sizeof head); !s.ok()) return s;
    guard.Progress();
    const uint32_t length = GetU32(head);
    const uint8_t type = static_cast<uint8_t>(head[4]);
    Request* r = find(GetU32(head + 5));
    if (r == nullptr || r->answered || length < 5) return bad;
    uint32_t rest = length - 5;
    if (type == SSH_FXP_DATA) {
      char count[4];
      if (r->ask == Ask::kStartStat || r->ask == Ask::kEndStat || rest < 4) return bad;
      if (Status s = ReadChannel(count, sizeof count); !s.ok()) return s;
      rest -= 4;
      const uint32_t n = GetU32(count);
      if (n > rest || n > r->length || rest - n > kMaxStatusLength) return bad;
      char* into = nullptr;
      if (r->ask == Ask::kRead && r == &reads.front()) {
        if (Status s = make_room(r->length); !s.ok()) {
          stop(s);
        } else {
          into = buffer.data() + filled;
        }
      }
      if (into == nullptr && r->ask == Ask::kRead) {
        r->data.resize(n);
        into = r->data.data();
        r->held = true;
      }
      if (into == nullptr) {
        scratch.resize(std::max<size_t>(n, rest));
        into = scratch.data();
      }
      if (Status s = ReadChannel(into, n); !s.ok()) return s;
      if (rest > n) {
        scratch.resize(rest - n);
        if (Status s = ReadChannel(scratch.data(), rest - n); !s.ok()) return s;
      }
      r->got = n;
      if (!r->held && r->ask == Ask::kRead) filled += wanted(*r);
      if (r->ask == Ask::kProbe) report.more = n > 0;
    } else {
      if (rest > kMaxStatusLength) return bad;
      std::string body(rest, '\0');
      if (Status s = ReadChannel(body.data(), body.size()); !s.ok()) return s;
      if (type == SSH_FXP_STATUS && body.size() >= 4) {
        const uint32_t code = GetU32(body.data());
        if (code == SSH_FX_EOF && r->ask != Ask::kStartStat && r->ask != Ask::kEndStat) {
          r->eof = true;
        } else if (r->ask != Ask::kIgnore) {
          stop(StatusError(code));
        }
      } else if (type == SSH_FXP_ATTRS && r->ask != Ask::kRead && r->ask != Ask::kProbe) {
        if (r->ask != Ask::kIgnore) {
          Result<FileAttributes> a = ParseAttributes(body);
          if (!a.ok()) {
            stop(a.status());
          } else if (r->ask == Ask::kEndStat) {
            report.at_end = *a;
            report.has_end = true;
          } else {
            report.at_start = *a;
            const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(a->size, 0));
            if (size != end) {
              // The hint was wrong: the reads follow the server's size.
              if (checks_asked) drop_checks();
              end = size;
              next = std::min(next, end);
              for (Request& q : reads) {
                if (q.offset >= end) q.ask = Ask::kIgnore;
              }
            }
          }
        }
      } else {
        return bad;
      }
    }
    r->answered = true;
    others.remove_if([](const Request& q) { return q.answered; });
    if (Status s = deliver(); !s.ok()) return s;
    if (Status s = top_up(); !s.ok()) return s;
  }
  offset_ = position;
  if (!failed.ok()) return failed;
  if (filled > 0) {
    if (Status s = sink(std::string_view(buffer.data(), filled)); !s.ok()) return s;
  }
  return report;
}

Status File::ReadAll(std::span<char> buffer, const std::function<Status(std::string_view)>& sink) {
  Result<ReadReport> read = ReadWhole(0, buffer, sink);
  if (!read.ok()) return read.status();
  if (!read->more) return Status::OK();
  // The file grew while it was read: plain reads take the rest.
  while (true) {
    Result<size_t> n = Read(buffer.data(), kSftpPacket);
    if (!n.ok()) return n.status();
    if (*n == 0) return Status::OK();
    if (Status s = sink(std::string_view(buffer.data(), *n)); !s.ok()) return s;
  }
}

}  // namespace qor::ssh
