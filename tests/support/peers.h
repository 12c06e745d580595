// Real network peers for tests: OpenSSH sshd, an asyncssh SFTP server and
// scripted faulty servers, tinyproxy as the CONNECT proxy and stunnel as its
// TLS front. Each peer runs as a child process in its own process group on a
// free 127.0.0.1 port, is ready (listening) when its constructor returns
// with ok() true, and is stopped by its process id when the object goes away.
//
// Every peer writes its configuration, keys and logs into the folder given
// to its constructor, which must outlive it (declare the TempDir first).
// A peer also ends when the thread that started it ends (the test process
// crashing included), so start peers on the test's own thread.
//
//   TempDir dir;
//   SshdPeer sshd(dir.path());
//   ASSERT_TRUE(sshd.ok()) << sshd.error();
//   ... connect to 127.0.0.1:sshd.port() as sshd.user(), files under sshd.root()
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::testing {

// A port on 127.0.0.1 where nothing listens, and nothing can while this
// object lives: it holds the port with a bound socket that does not
// listen, so a connection there is refused at once and no other program
// (another test binary's server included) can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  // 0 when no socket could be bound (a failure of the test is added).
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Why this process cannot serve on ports below 1024, as the peers that
// stand for the bank's hosts do (the portal on 443, SFTP servers on 22);
// "" when it can. Tests with such a peer skip with this reason.
std::string FixedPortsReason();

// Whether process pid itself holds a socket that listens on port (on
// 127.0.0.1 or any other local address), as this network namespace's
// /proc/net/tcp and tcp6 show it.
bool ListensOn(pid_t pid, int port);

// A TCP socket listening on 127.0.0.1 at a port the system picked, which
// goes to *port; -1 on failure. The caller closes it.
int ListenOnLoopback(int backlog, int* port);
// A TCP socket connected to 127.0.0.1:port; -1 when the connect failed.
// The caller closes it.
int ConnectToLoopback(int port);
// Copies bytes both ways between the sockets a and b until either side
// ends (or, when stop is given, until it is set; it is looked at every
// 100 ms). Closes neither.
void PumpBothWays(int a, int b, const std::atomic<bool>* stop = nullptr);

// A connection to 127.0.0.1:port, closed when it goes away; fd() is -1 when
// the connect failed.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port) : fd_(ConnectToLoopback(port)) {}
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  int fd() const { return fd_; }
  // True while the descriptor is still open (nobody else closed it).
  bool open() const;

 private:
  int fd_;
};

// Replaces every "@NAME@" of the template file by its value.
std::string FillTemplate(const std::string& template_path,
                         const std::map<std::string, std::string>& values);

// A child process in its own process group, output appended to a log file;
// it receives SIGTERM when the starting thread ends.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is an absolute path. Returns false when the spawn failed.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path);
  // True while the child has not exited.
  bool Running();
  // Waits until the child exits by itself and returns its exit status, or
  // -1 when a signal ended it. A child still running after kWaitLimit
  // fails the test, is stopped and gives -1.
  int Wait();
  // Ends the child's process group (TERM, then KILL after a grace period)
  // and reaps the child. Safe to call twice.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;  // exit status once reaped
};

// A key pair made with ssh-keygen.
struct KeyPair {
  std::string private_path;  // the private-key file
  std::string public_line;   // "type base64" as an authorized-keys line carries it
};

// Makes a client key. type: "rsa" (2048 bits) or "ed25519". pem: write the
// legacy PEM format ("RSA PRIVATE KEY", legacy encryption when a passphrase
// is given) instead of the OpenSSH format. Aborts the test binary on failure.
KeyPair MakeKeyPair(const std::string& dir, const std::string& name, const std::string& type,
                    bool pem, const std::string& passphrase);

// The authorized-keys line "type base64" of a private-key file.
std::string PublicKeyLine(const std::string& private_path);

// Base class: a started peer and where it listens.
class Peer {
 public:
  virtual ~Peer() = default;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // The peer's own output.
  std::string Log() const;
  void Stop() { child_.Stop(); }

 protected:
  // How a peer comes to its port (port()).
  enum class PortFrom {
    // argv_for_port gets a port that was free a moment ago; the peer is
    // ready once its own process listens there. When it exits, or another
    // program listens there first, it is started again on another port.
    kCandidate,
    // argv_for_port gets 0: the program binds a port of the system's choice
    // and, once it listens, writes that port as the first line of
    // ready_file (whole: written under another name and renamed).
    kReadyFile,
    // The program listens where its own arguments say (the caller sets
    // port_); it is ready once ready_file exists.
    kFixed,
  };
  // Starts the command argv_for_port gives (it may also write the port into
  // the program's configuration first) until the peer is ready, at most
  // three times. Its output goes to <dir>/<name>.log; error() says why it
  // did not start.
  void Launch(const std::string& dir, const std::string& name,
              const std::function<std::vector<std::string>(int port)>& argv_for_port,
              PortFrom from = PortFrom::kCandidate, const std::string& ready_file = "");

  std::string error_;
  int port_ = 0;
  std::string log_path_;
  ChildProcess child_;
};

// Any program that serves on 127.0.0.1 at a port it is told, started as a
// peer is (PortFrom::kCandidate): argv_for_port gives its command for a
// port and may write that port into the program's configuration first.
// For a qor that serves its configurator beside what a test sets up.
class ServerProcess : public Peer {
 public:
  ServerProcess(const std::string& dir, const std::string& name,
                const std::function<std::vector<std::string>(int port)>& argv_for_port) {
    Launch(dir, name, argv_for_port);
  }
  bool Running() { return child_.Running(); }
  // Waits until the program ends by itself; its exit status
  // (ChildProcess::Wait).
  int Wait() { return child_.Wait(); }
};

struct SshdOptions {
  // Only an RSA host key (else RSA and ed25519).
  bool rsa_host_key_only = false;
  // Lines put before the usual configuration ("Ciphers aes256-ctr",
  // "LogLevel DEBUG1"); sshd keeps a keyword's first value, so they win.
  std::vector<std::string> extra_config;
};

// OpenSSH sshd with its own configuration, host keys, authorized_keys file
// and internal-sftp. Logins: key authentication of the current user (root
// included). Nothing of the system's own sshd or /etc/ssh is used.
class SshdPeer : public Peer {
 public:
  explicit SshdPeer(const std::string& dir, SshdOptions options = {});

  // The login user: the user this process runs as.
  const std::string& user() const { return user_; }
  // An empty folder (absolute path) for the test's remote files; remote
  // paths are absolute paths inside it.
  const std::string& root() const { return root_; }
  // "type base64" of the host key of that type ("ssh-rsa", "ssh-ed25519");
  // empty when the server has none.
  std::string HostKey(const std::string& type) const;
  // Lines "127.0.0.1:<port> <type> <base64>" for each host key, as the
  // program's authorized-keys file holds them.
  std::string AuthorizedKeysLines() const;
  // Lets a client key ("type base64") log in as user().
  void Authorize(const std::string& public_line);

 private:
  std::string dir_, user_, root_;
  std::map<std::string, std::string> host_keys_;
};

// kCraftedNames: kSftp whose folder listings also carry the names
// "../escape.txt", "sub/inner.txt", "..", "." and "" (regular 7-byte files).
// kShortReads: kSftp answering a read at a multiple of 64 KiB with at most
// 1000 bytes. kGrowing: kSftp appending 64 KiB to a file at each read of
// it. kLyingSize: kSftp giving every regular file as 100000 bytes long.
// kEndlessReads: kSftp giving every regular file as 10 bytes long and
// answering every read with data. kDeepTree: every folder holds only a
// folder "d". kLongListing: kSftp whose listings also carry 150000 regular
// files. kLongName: kSftp whose listings also carry a 7-byte file with a
// 5000-byte name. kFailingFsync: kSftp whose fsync answers a failure with
// the message "fsync: disk array degraded". kHugePacket: kSftp announcing
// every reply with names, attributes or data as a 256 MiB packet and
// sending filler for as long as the client reads. kBadReplyId: kSftp
// answering listings under another request id. kHugeNameCount: kSftp whose
// listing replies say they hold 4294967295 names. kLinesBeforeBanner: sends
// short text lines, ten a second, and never an identification line.
enum class AsyncsshMode {
  kSftp,
  kCraftedNames,
  kShortReads,
  kSlowWrites,    // each write request waits 0.1 s
  kSlowReads,     // each read request waits 0.1 s
  kFailingClose,  // the close of a file opened for writing answers an error
  // The close of a file opened for writing records "close-wait" and waits
  // until ReleaseClose (at most 60 s).
  kSlowClose,
  kKeepNothing,  // every write answered OK and dropped
  kKeep64k,      // writes answered OK, only the first 64 KiB of a file kept
  // The close of a file opened for reading first replaces the file by
  // rename with one that holds "replaced" after the old content, or
  // appends 1300 bytes to it.
  kReplaceAfterRead,
  kAppendAfterRead,
  kGrowing,
  kLyingSize,
  kEndlessReads,
  kDeepTree,
  kLongListing,
  kLongName,
  kDrip,  // kSftp whose listings carry 10000 more files, one entry a second
  kFailingFsync,
  kHugePacket,
  kBadReplyId,
  kHugeNameCount,
  kClose,
  kBannerClose,
  kLongBanner,
  kSilent,
  kLinesBeforeBanner
};

// /usr/bin/python3 running tests/peers/asyncssh_server.py: an SFTP server
// with password authentication of one made-up user and a chrooted folder, or
// one of the scripted faulty servers.
class AsyncsshPeer : public Peer {
 public:
  AsyncsshPeer(const std::string& dir, AsyncsshMode mode, const std::string& user = "",
               const std::string& password = "");
  // An SFTP server (kSftp) on a fixed address and port, such as port 22 of
  // a bank host's own 127.x address (tests run as root). Its
  // AuthorizedKeysLines still name 127.0.0.1.
  AsyncsshPeer(const std::string& dir, const std::string& address, int port, const std::string& user,
               const std::string& password);

  // The chroot folder (absolute path on this machine; "/" for the client).
  const std::string& root() const { return root_; }
  // "type base64" of the server's host key (kSftp and kCraftedNames).
  std::string HostKey() const;
  // "127.0.0.1:<port> <type> <base64>\n" (kSftp and kCraftedNames).
  std::string AuthorizedKeysLines() const;
  // Event lines in order: "connect", "auth-publickey USER",
  // "auth-password USER ok|bad", "fsync", "close-wait".
  std::vector<std::string> Events() const;
  // kSlowClose: lets the closes that wait, and all later ones, answer.
  void ReleaseClose() const;
  int Connections() const;

 private:
  std::string dir_, root_;
};

// tinyproxy as an HTTP CONNECT proxy; Basic authentication when user is not
// empty (user and password of letters and digits only).
class TinyproxyPeer : public Peer {
 public:
  TinyproxyPeer(const std::string& dir, const std::string& user = "",
                const std::string& password = "");
};

// A test certificate authority and one server certificate signed by it.
struct TestCertificates {
  std::string ca_cert;  // PEM file of the CA certificate (trust it with SSL_CERT_FILE)
  std::string cert;     // the server certificate
  std::string key;      // its private key
};

// How the server certificate is made: signed by the CA, signed by it but
// expired since yesterday, or signed by itself (the CA signs nothing then).
enum class CertificateKind { kSigned, kExpired, kSelfSigned };

// Made with the openssl command; the server certificate names only
// subject_alt_name ("DNS:localhost" by default, not 127.0.0.1, so that a
// client checking names can be caught out; "IP:127.0.0.5" for an address).
// Aborts the test binary on failure.
TestCertificates MakeTestCertificates(const std::string& dir,
                                      const std::string& subject_alt_name = "DNS:localhost",
                                      CertificateKind kind = CertificateKind::kSigned);

// stunnel accepting TLS on its port and forwarding to 127.0.0.1:target_port.
class StunnelPeer : public Peer {
 public:
  StunnelPeer(const std::string& dir, int target_port, const TestCertificates& certs);
};

// What the portal fixture received in one request.
struct PortalRequest {
  std::string path;
  std::string content_type;
  bool has_auth = false;  // a Basic Authorization header came
  std::string user, password;
  std::string data;  // the multipart field "data"
  // The XML of data: "root" (the root element's name) and each child
  // element's name with its text ("op", "version", "plataform", "user",
  // "password", "key").
  std::map<std::string, std::string> xml;
  std::string error;  // empty, or why the fixture answered 400
};

// /usr/bin/python3 running tests/peers/portal.py: the bank's provisioning
// portal, HTTPS on address:443 as the program knows it (each test picks its
// own 127.x address; only root may listen there, see FixedPortsReason), or
// on a port the system picks when port is 0, for a client that can be told
// the port; port() says which. Certificate certs.cert (which must name that
// address). It accepts user/password and answers "listfolder" with the
// folders set here; a scripted reply per op replaces that answer.
class PortalPeer : public Peer {
 public:
  PortalPeer(const std::string& dir, const std::string& address, const TestCertificates& certs,
             const std::string& user, const std::string& password, int port = 443);

  const std::string& address() const { return address_; }
  // The PATH texts of the next "listfolder" replies.
  void SetFolders(const std::vector<std::string>& paths);
  // From now on op ("listfolder", "importssh") is answered with status and
  // body (for "listfolder" with status 200 and no body: the folders).
  void SetReply(const std::string& op, int status, const std::string* body = nullptr);
  // From now on every reply is sent one byte every seconds (0: at once).
  void SetDrip(double seconds);
  // From now on reply bodies are encoded in encoding (a Python codec name,
  // "latin-1"); "" for UTF-8.
  void SetBodyEncoding(const std::string& encoding);
  // From now on every reply goes on without end, for as long as the client
  // reads it, in part: "fields" (a status line and header lines),
  // "interim" (100 Continue replies), "trailers" (a chunked body's trailer
  // lines), "chunk_line" (a chunked body's second chunk-size line); "" for
  // none.
  void SetEndlessHead(const std::string& part);
  // From now on reply bodies are sent compressed with encoding ("gzip"),
  // named in Content-Encoding; "" for none.
  void SetContentEncoding(const std::string& encoding);
  // The requests received so far, in order.
  std::vector<PortalRequest> Requests() const;
  // Of the last reply sent one byte at a time: the bytes sent so far and
  // its length; {0, 0} before any.
  std::pair<std::size_t, std::size_t> DripProgress() const;

 private:
  void WriteScript();

  std::string dir_, address_, user_, password_;
  std::vector<std::string> folders_;
  std::map<std::string, std::pair<int, std::optional<std::string>>> replies_;
  double drip_ = 0;
  std::string body_encoding_;
  std::string endless_head_;
  std::string content_encoding_;
};

}  // namespace qor::testing

namespace qor::testing {

// OpenSSH sshd as the bank's update server: port 22 of its own loopback
// address (each test picks a distinct 127.x address; tests run as root), one
// account, the current user with key login, chrooted to root() with
// internal-sftp only, so that the client sees root() as "/".
class UpdateServerPeer : public Peer {
 public:
  UpdateServerPeer(const std::string& dir, const std::string& address);
  ~UpdateServerPeer() override;

  const std::string& address() const { return address_; }
  const std::string& user() const { return user_; }
  // The chroot folder: made under /run (sshd wants it and every parent
  // owned by root and not writable by others), removed by the destructor.
  const std::string& root() const { return root_; }
  // Lets a client key ("type base64") log in as user().
  void Authorize(const std::string& public_line);
  // "<address>:22 <type> <base64>\n" for its host key, as the program's
  // authorized-keys file holds it.
  std::string AuthorizedKeysLines() const;

 private:
  std::string dir_, address_, user_, root_;
};

// What ProbeServerPeer does with each connection it accepts.
struct ProbeServerOptions {
  std::string reply;      // bytes sent (after the request, with read_request)
  bool read_request = false;  // first read one HTTP request head
  bool hold = false;      // keep the connection open after the reply, else close
  // TLS with this certificate and key when not empty.
  std::string cert, key;
};

// /usr/bin/python3 running tests/peers/probe_server.py on a free 127.0.0.1
// port: a scripted server for connection probes.
class ProbeServerPeer : public Peer {
 public:
  ProbeServerPeer(const std::string& dir, const ProbeServerOptions& options);
  // Connections accepted so far.
  int Connections() const;
  // The request heads received (read_request), in order.
  std::vector<std::string> Requests() const;

 private:
  std::string dir_;
};

}  // namespace qor::testing
