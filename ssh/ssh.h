// The program's only door to the SSH library: an SSH client session over a
// socket that the caller opened, its SFTP client, keys, and a watchdog.
//
// Ownership and order. The caller owns the socket and closes it after the
// Client that uses it is gone; a Client must outlive its Sftp, and an Sftp
// its Files. Destroying an object closes it (for a Client: disconnect, then
// free, never touching the descriptor), so every path out releases it.
//
// Threads. One Client, with its Sftp and Files, is used by one thread at a
// time; different Clients run in parallel. PrivateKey and PublicKey are
// immutable once made and may be shared by any number of threads.
//
// Time. The library bounds only connect and key exchange by itself. Every
// blocking call of this wrapper therefore arms a watchdog with the client's
// timeout; when a call makes no progress for that long, the watchdog shuts
// the socket down, the call fails and its error says "the server did not
// answer for <timeout>".
//
// Memory. Every SFTP reply is looked at as it arrives, before the library
// reads it: one announced as larger than its request allows (kMaxDataReply
// for data, kMaxReply for any other) ends the session at once, before it is
// held in memory, and every call then fails with "reply too large: ...".
// Errors of the server's status replies carry the server's own message.
//
// Secrets. Passwords and passphrases pass through to the library and are
// never part of an error text. The library's own logging stays off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

struct ssh_session_struct;
struct ssh_key_struct;
struct sftp_session_struct;
struct sftp_file_struct;

namespace qor::ssh {

// Maximum size of one SFTP data request, read or write.
inline constexpr size_t kSftpPacket = 32768;
// The longest SFTP reply taken (its length field): a data reply carries
// its type, request id, the data's length and at most one request's data;
// any other reply (names, attributes, a status) at most 256 KiB, far more
// than servers send in one and the bound OpenSSH's client keeps too.
inline constexpr uint32_t kMaxDataReply = 1 + 4 + 4 + kSftpPacket;
inline constexpr uint32_t kMaxReply = 256 << 10;
// Read requests kept in flight per file by File::ReadWhole and ReadAll.
inline constexpr int kSftpReadsInFlight = 128;
// Write requests kept in flight per file by File::Write: 2 MiB, the window
// that OpenSSH's server grants a session channel.
inline constexpr int kSftpWritesInFlight = 64;
// The most entries Sftp::ReadDir takes from one folder: a server whose
// listing never ends must not fill the memory.
inline constexpr size_t kMaxFolderEntries = 100000;
// The longest entry name Sftp::ReadDir keeps whole (the longest path this
// system's folders take); of a longer one only the first kLongNameStart
// bytes are kept.
inline constexpr size_t kMaxNameLength = 4096;
inline constexpr size_t kLongNameStart = 64;

// A public key held in its wire form (the bytes that the Base64 field of an
// authorized-keys line encodes). Equal keys have equal wire forms.
class PublicKey {
 public:
  PublicKey() = default;
  // Parses the standard Base64 (with "=" padding) of a wire-form key; the
  // type is the one the key itself carries. Errors describe the bad input.
  static Result<PublicKey> FromBase64(std::string_view text);

  const std::string& Type() const { return type_; }  // e.g. "ssh-rsa", "ssh-ed25519"
  std::string Base64() const;                        // standard, with "=" padding
  bool empty() const { return blob_.empty(); }
  bool operator==(const PublicKey& other) const { return blob_ == other.blob_; }

  // The host-key algorithms that make a server present a key of this type:
  // "rsa-sha2-512,rsa-sha2-256" for "ssh-rsa", the type itself otherwise.
  std::string HostKeyAlgorithms() const;

 private:
  friend class Client;
  std::string type_;
  std::string blob_;
};

// A client private key (the signer), shared read-only by every session of a
// job.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Parses a private key file's content: PEM PKCS#1 ("RSA PRIVATE KEY") with
  // or without its legacy encryption, PKCS#8, or the OpenSSH format with or
  // without passphrase. An empty passphrase reads unencrypted keys only; a
  // wrong passphrase fails here, not at login.
  static Result<PrivateKey> Parse(std::string_view data, std::string_view passphrase);

  bool empty() const { return !key_; }
  PublicKey Public() const;

 private:
  friend class Client;
  std::shared_ptr<ssh_key_struct> key_;
};

// Why a handshake failed, for the caller's retry decision.
enum class HandshakeFailure {
  kNone,
  kClosed,         // the server closed the connection before the handshake finished
  kBannerTooLong,  // the server's identification line overran the library's limit
  kOther,
};

struct ClientOptions {
  std::string user;
  // The server's name, only for the library's error texts (the connection
  // is the caller's socket).
  std::string host;
  // Host-key algorithms in order of preference; empty = the library's default.
  std::string host_key_algorithms;
  // Bound of connect, key exchange and of every blocking call without
  // progress (the watchdog).
  std::chrono::milliseconds timeout{50000};
};

enum class AuthResult { kSuccess, kPartial, kDenied };

struct FileAttributes {
  std::string name;  // the entry's name (ReadDir) or empty (Stat)
  // The name was longer than kMaxNameLength: name holds its start only.
  bool long_name = false;
  int64_t size = 0;
  bool has_size = false;     // the server gave the size (else size is 0)
  int64_t mtime = 0;         // seconds since the epoch
  uint32_t permissions = 0;  // mode bits as the server sent them
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
};

// An overall deadline for the blocking calls that this thread makes on any
// Client while the object lives, for work whose server keeps answering but
// never finishes (a listing that arrives one entry at a time): the progress
// that restarts the watchdog's time-out does not move it. Once at has
// passed, the call in progress fails as one without progress does, and its
// error is reason; that connection is done then, every later call of its
// Client fails as well. Nested deadlines keep the earliest. Lives on the
// stack of the thread it bounds.
class ThreadDeadline {
 public:
  ThreadDeadline(std::chrono::steady_clock::time_point at, std::string reason);
  ~ThreadDeadline();
  ThreadDeadline(const ThreadDeadline&) = delete;
  ThreadDeadline& operator=(const ThreadDeadline&) = delete;

  // The innermost deadline of the calling thread; null when none.
  static const ThreadDeadline* Current();
  std::chrono::steady_clock::time_point at() const { return at_; }
  const std::string& reason() const { return reason_; }

 private:
  const ThreadDeadline* outer_;
  std::chrono::steady_clock::time_point at_;
  std::string reason_;
};

// What File::ReadWhole saw of the file it read.
struct ReadReport {
  // The open file's attributes as the server gave them before the first
  // byte was read, and after the last one (has_end false when the read
  // stopped early, at an end of file before at_start.size).
  FileAttributes at_start;
  FileAttributes at_end;
  bool has_end = false;
  // The file held at least one byte past at_start.size after the last read.
  bool more = false;
};

class Sftp;
struct Watch;       // the watchdog's view of a Client (ssh.cc)
struct ReplyCheck;  // what an Sftp sees of the replies on its channel (ssh.cc)

// An SSH client session over a connected socket.
class Client {
 public:
  // Runs the handshake (identification lines and key exchange) over fd,
  // which must stay open until the Client is destroyed. On failure *failure
  // (when given) says why; the error carries the library's text.
  static Result<std::unique_ptr<Client>> Connect(int fd, const ClientOptions& options,
                                                 HandshakeFailure* failure = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The key the server proved it holds during the key exchange.
  Result<PublicKey> ServerKey();

  // One authentication attempt. kDenied: the server refused this method or
  // credential; an error: the connection failed.
  Result<AuthResult> AuthenticatePublicKey(const PrivateKey& key);
  Result<AuthResult> AuthenticatePassword(const std::string& password);

  // Starts the SFTP subsystem (protocol version 3).
  Result<std::unique_ptr<Sftp>> StartSftp();

  // True when the server ended the connection: the socket reads end of
  // stream (and the watchdog did not shut it down).
  bool PeerClosed() const;

  int fd() const { return fd_; }

 private:
  friend class Sftp;
  friend class File;
  friend class CallGuard;
  friend struct ReplyCheck;
  Client(ssh_session_struct* session, int fd, int library_fd, std::chrono::milliseconds timeout);
  Status LastError(std::string_view context);
  // Ends the connection for a reason found in what the server sent; every
  // later call fails with it.
  void Refuse(Status why);

  ssh_session_struct* session_;
  int fd_;          // the caller's descriptor
  int library_fd_;  // the library's copy of it
  bool connect_called_ = false;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Watch> watch_;
  Status refused_;  // set by Refuse
};

class File;

// The SFTP client of one Client. Paths are the server's.
class Sftp {
 public:
  ~Sftp();
  Sftp(const Sftp&) = delete;
  Sftp& operator=(const Sftp&) = delete;

  // flags: O_RDONLY, or O_WRONLY with O_CREAT, O_TRUNC, O_EXCL, O_APPEND.
  Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t mode = 0644);
  // The folder's entries without "." and "..", in the server's order. A
  // folder of more than max_entries entries fails with an error that names
  // the bound, as soon as the next entry arrives.
  Result<std::vector<FileAttributes>> ReadDir(const std::string& path, size_t max_entries = kMaxFolderEntries);
  Result<FileAttributes> Stat(const std::string& path);  // follows links
  Status Remove(const std::string& path);
  // Fails when `to` exists (no overwriting rename in protocol version 3).
  Status Rename(const std::string& from, const std::string& to);
  Status Mkdir(const std::string& path, mode_t mode = 0755);

 private:
  friend class Client;
  friend class File;
  Sftp(Client* client, sftp_session_struct* sftp);
  // The error of the last failed request: NotFound for a missing file.
  Status LastError(std::string_view context);
  // The same for the request with this id.
  Status ErrorOf(std::string_view context, uint32_t request_id);

  // Collects the answers of the writes in flight before another request.
  void Settle();

  Client* client_;
  sftp_session_struct* sftp_;
  std::unique_ptr<ReplyCheck> replies_;
  File* writing_ = nullptr;  // the file with writes in flight, if any
};

// An open remote file.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // One read request of up to n bytes (at most kSftpPacket) at the current
  // position; 0 at the end of the file.
  Result<size_t> Read(void* buffer, size_t n);
  // Reads the file from its start up to the size the server gives for it
  // when the read begins (at_start.size), keeping up to kSftpReadsInFlight
  // requests of kSftpPacket bytes in flight. The replies land in buffer (at
  // least kSftpPacket bytes) in file order; sink gets the filled part of it
  // whenever the next reply might not fit, and the rest at the end. A file
  // that ends sooner ends the read there, without an error (the caller
  // counts what its sink got). Among the same requests the server is asked
  // for the file's attributes before the first read and after the last
  // one, and for one byte past the end: no round trip is spent on them
  // when size_hint, the size the file is expected to have (a listing's; 0
  // when unknown), is right. A sink error stops the read and is returned;
  // so is a refused request.
  Result<ReadReport> ReadWhole(uint64_t size_hint, std::span<char> buffer,
                               const std::function<Status(std::string_view)>& sink);
  // As ReadWhole, and then on to wherever the file ends now (it may have
  // grown meanwhile).
  Status ReadAll(std::span<char> buffer, const std::function<Status(std::string_view)>& sink);
  // Asks the server to make the file's data durable (fsync@openssh.com);
  // false, and nothing asked, when the server does not offer that.
  Result<bool> Sync();
  // Writes all of data at the current position in requests of at most
  // kSftpPacket bytes, keeping up to kSftpWritesInFlight of them
  // unanswered: a call returns once its data is sent. The server's answers
  // are collected by later calls and by Flush, so a failed write shows at a
  // later Write or at Flush; after a failure every call returns that error.
  // last: data ends the file; FlushAndStat's request for the file's
  // attributes then travels with the last write.
  Status Write(std::string_view data, bool last = false);
  // Waits for the answers to all writes in flight; the first failed write's
  // error. Every other operation of the file's Sftp flushes first.
  Status Flush();
  // Flush, asking the server among the writes still in flight (with the
  // last one, when a Write said last) for the file's attributes after the
  // last of them. Returns Flush's outcome; *attributes gets the server's
  // answer to that request (an error when it refused it).
  Status FlushAndStat(Result<FileAttributes>* attributes);
  // Flushes, closes the remote handle and reports the server's answer (a
  // failed close can mean lost data); the flush's error comes first. Called
  // by the destructor when not called.
  Status Close();

 private:
  friend class Sftp;
  File(Sftp* sftp, sftp_file_struct* file) : sftp_(sftp), file_(file) {}

  // Sends one write request of data at offset_ (data fits one request);
  // with then_stat, FlushAndStat's attributes request in the same packet.
  Status SendWrite(std::string_view data, bool then_stat);
  // Reads the answer to one write in flight (or to the attributes request
  // of FlushAndStat).
  Status AwaitWrite();
  // Adds to request_ a request of type with id for this file's handle,
  // followed by fields and data (what comes after the handle).
  void AppendRequest(uint8_t type, uint32_t id, std::string_view fields, std::string_view data = {});
  // Sends the requests gathered in request_, in one channel write.
  Status SendRequests();
  // Takes the answer to FlushAndStat's request (it, in writes_) out of the
  // writes in flight and keeps it.
  Status KeepStatAnswer(std::vector<uint32_t>::iterator it, uint8_t type, std::string body);
  // Reads exactly n bytes of answers off the SFTP channel.
  Status ReadChannel(char* p, size_t n);

  Sftp* sftp_;
  sftp_file_struct* file_;
  uint64_t offset_ = 0;
  std::vector<uint32_t> writes_;  // ids of the writes in flight
  std::string request_;           // the requests being gathered
  Status write_error_;            // the first failed write
  // FlushAndStat's attributes request (0: none in flight) and its answer:
  // the answer's type and body.
  uint32_t stat_id_ = 0;
  uint8_t stat_type_ = 0;
  std::string stat_answer_;
};

}  // namespace qor::ssh
