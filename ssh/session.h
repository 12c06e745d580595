// SFTP sessions to a mailbox's server: opening (directly or through the
// HTTP CONNECT proxy of the configuration, with the host-key check and the
// mailbox's authentication methods), closing, and loading what every
// session needs: the client's private key and the known server host keys.
//
// Typical use, as a job does it:
//
//   Result<ssh::PrivateKey> signer = LoadPrivateKey(keyFile, keyPassword);
//   Result<std::vector<AuthorizedKey>> keys = LoadAuthorizedKeys(keysFile);
//   mb->LockSession();
//   Result<Session> s = StartSFTPSession(seq, mb, *signer, *keys);
//   ... s->sftpClient->ReadDir("/out") ...
//   s->Close();
//   mb->ReleaseSession();
//
// Session slots are the caller's business: nothing here takes or frees one.
// Thread-safety: any number of threads open sessions at once; each Session
// belongs to the thread that uses it. Loaded keys are immutable and shared.
// No password, passphrase or proxy credential is ever logged or part of an
// error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "ssh/connection.h"
#include "ssh/ssh.h"

namespace qor {

// Timing of session set-up. The defaults are the program's; tests shorten
// them with SetSessionTimings before they open sessions.
struct SessionTimings {
  // Pause between two connection attempts after a retryable failure.
  std::chrono::milliseconds retry_pause{10000};
  // Connect time-out of the server and proxy connections, bound of the TLS
  // set-up, of the exchange with the proxy, of the SSH handshake, and of
  // every SFTP call without progress (the session's watchdog).
  std::chrono::milliseconds timeout{50000};
};
SessionTimings GetSessionTimings();
void SetSessionTimings(const SessionTimings& timings);

// Connection attempts of one StartSFTPSession.
inline constexpr int kSessionAttempts = 3;
// Receive and send buffer of every plain TCP connection of a session.
inline constexpr int kSocketBuffer = 8388608;

// One known server host key: a counted line of the authorized-keys file.
struct AuthorizedKey {
  std::string Hostname;  // the line's first field: "<address>:<port>"
  ssh::PublicKey Key;
};

// An open session. Its owner closes it, on every path (the destructor
// closes what is still open). Movable, not copyable.
struct Session {
  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&& other);
  ~Session() { Close(); }

  // Closes the SFTP client, then the SSH connection, then the network
  // connection, each only if present; errors are ignored.
  void Close();

  std::unique_ptr<Connection> conn;
  std::unique_ptr<ssh::Client> sshClient;
  std::unique_ptr<ssh::Sftp> sftpClient;
};

// Opens a session to mb. seq is the job's process number (log prefixes);
// signer may be empty (no key loaded); keys come from LoadAuthorizedKeys.
// Checks the authentication settings before any network use, then makes up
// to kSessionAttempts attempts: an attempt whose handshake failed because
// the server closed the connection before it finished, or sent an
// identification line over the library's limit, is followed, after the
// retry pause, by the next one. Every other failure ends at once. Errors:
//   "no authentication method provided", "private key not provided",
//   "unable to decrypt mailbox password",
//   "unable to open proxy connection. Error: server proxy not configured",
//   the proxy password's decryption error,
//   "unable to open proxy connection. Error: %s",
//   "unable to open tcp connection. Error: %s",
//   "SSH negotiation failed. Error: %s" (host key refused, authentication
//   refused, handshake failure, "connected but no SSH banner within
//   <timeout>"), "unable to start sftp client. Error: %s".
// On failure nothing is left open. Reads mb and appConfig under the
// records lock.
Result<Session> StartSFTPSession(int64_t seq, const std::shared_ptr<Mailbox>& mb,
                                 const ssh::PrivateKey& signer,
                                 const std::vector<AuthorizedKey>& keys);

// The host-key check of one session, bound to its mailbox settings:
// validate (the mailbox's ValidateHostKey), the known keys, seq and the
// mailbox name for the log. hostname is "<Address>:<Port>" of the mailbox.
// Accepts when validate is off or when an entry's Hostname equals hostname
// byte for byte and its key equals key; otherwise logs the server's key and
// returns "server public key not found in authorized keys".
Status verifyHostKey(const std::string& hostname, const ssh::PublicKey& key, bool validate,
                     const std::vector<AuthorizedKey>& keys, int64_t seq,
                     const std::string& mailbox_name);

// The host-key algorithms to offer when the keys of hostname are checked:
// the families of its known keys first, so that a server with several host
// keys presents the known one; "" (the library's default) when none is
// known.
std::string PinnedHostKeyAlgorithms(const std::string& hostname,
                                    const std::vector<AuthorizedKey>& keys);

// Reads the authorized-keys file ("$Path" expanded). A line counts when
// splitting it at every blank gives exactly three fields; other lines are
// skipped. A counted line whose key does not parse fails the whole load.
// A line over 65535 bytes is skipped, with a warning naming its number; a
// read error ends the reading with a warning naming the line where it
// stopped, and the keys read so far are returned. An empty path, or a file that does not exist, gives
// no keys (the missing file is named in an information line). Errors:
// "unable to open authorized public key. Error: %s" (any other open
// failure), "unable to read authorized public key {%s}. Error: %s".
Result<std::vector<AuthorizedKey>> LoadAuthorizedKeys(const std::string& path);

// Reads the private-key file ("$Path" expanded). password is the stored
// EncryptedText of the passphrase, "" for an unencrypted key. An empty
// path, or a file that does not exist, is no key: an empty signer (the
// missing file is named in a warning line). Errors: "unable to open
// private key file. Error: %s" (any other open or read failure), "invalid
// private key password" (the stored text does not decrypt), "unable to
// read private key. Error: %s" (including a wrong passphrase).
Result<ssh::PrivateKey> LoadPrivateKey(const std::string& path, const std::string& password);

// The same for key text already read: pem is the key file's content.
Result<ssh::PrivateKey> LoadPrivateKeyData(std::string_view pem, const std::string& password);

// What every session of one job needs, loaded once by the manager and
// shared read-only by the listing session and every agent of the job.
struct SessionKeys {
  ssh::PrivateKey signer;
  std::vector<AuthorizedKey> keys;
};

// The configured private key (PrivateKey, PrivateKeyPassword) and
// authorized keys (AuthorizedKeys), loaded as a job loads them; the
// errors of LoadPrivateKey, then of LoadAuthorizedKeys. A configured file
// that does not exist leaves its part empty.
Result<SessionKeys> LoadConfiguredKeys();

}  // namespace qor
