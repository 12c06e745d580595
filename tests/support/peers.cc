/*
 * Starts and stops the external servers tests talk to (sshd, an asyncssh server, tinyproxy,
 * stunnel, a portal, a probe server), and makes keys and certificates with ssh-keygen and openssl.
 * Each peer builds its command line for a port and hands it to Peer::Launch. Launch forks the peer
 * through ChildProcess into its own process group, with output going to a log. It then polls until
 * the peer listens on its candidate port, found through /proc's TCP tables and the child's
 * descriptors, or until a ready file appears. Test and peer exchange files in the peer's folder,
 * such as configs, scripts, EVENTS and request records, and a failing setup tool aborts the test
 * process.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace qor::testing {
namespace {

using Clock = std::chrono::steady_clock;
// How long Launch waits for one start of a peer to become ready before stopping it and trying
// again.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(20);

// Prints the tool's status and both outputs, then aborts the whole test process, for setup steps a
// test cannot go on without.
[[noreturn]] void Abort(const std::string& what, const RunResult& r) {
  std::fprintf(stderr, "test peers: %s failed (status %d)\n%s%s\n", what.c_str(), r.status,
               r.out.c_str(), r.err.c_str());
  std::abort();
}

void MustRun(const std::string& what, const std::vector<std::string>& argv) {
  RunResult r = RunProgram(argv);
  if (r.status != 0) Abort(what, r);
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Falls back to "root" when the effective uid has no passwd entry.
std::string CurrentUser() {
  if (passwd* pw = getpwuid(geteuid())) return pw->pw_name;
  return "root";
}

// "type base64 comment" -> "type base64".
std::string FirstTwoFields(const std::string& line) {
  // Stream extraction skips any run of whitespace, so the trailing comment and newline are
  // dropped.
  std::istringstream in(line);
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

std::string PeersDir() { return QOR_TEST_PEERS; }

// A port on 127.0.0.1 that was free a moment ago: only a candidate, which
// another program may take before the peer binds it.
int CandidatePort() {
  // Stays 0 when ListenOnLoopback fails.
  int port = 0;
  int fd = ListenOnLoopback(1, &port);
  if (fd >= 0) close(fd);
  return port;
}

// The inodes of the sockets that listen on port, whatever their address
// (127.0.0.1, all interfaces, IPv6), from the TCP tables of this network
// namespace.
std::set<std::string> ListeningInodes(int port) {
  // The tables show the local port as four uppercase hex digits after a colon: port 8080 gives the
  // suffix ":1F90"; 8 bytes hold the widest, ":FFFF", and its terminator.
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::set<std::string> inodes;
  for (const char* table_file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream table(ReadFile(table_file));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string sl, address, remote, state, skipped, inode;
      fields >> sl >> address >> remote >> state;
      // Skips tx:rx, tr:when, retrnsmt, uid and timeout to reach the inode column.
      for (int i = 0; i < 5; ++i) fields >> skipped;
      fields >> inode;
      // Matching the end only keeps the port from matching inside the address, which precedes the
      // colon.
      if (address.ends_with(suffix) && state == "0A") inodes.insert(inode);  // 0A: LISTEN
    }
  }
  return inodes;
}

}  // namespace

// Binds a loopback port without listening on it, so connections to port_ are refused while the
// object holds it, and no other socket can bind it meanwhile.
ClosedPort::ClosedPort() {
  // Without SO_REUSEADDR, which would let a listening server share the
  // port.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose; getsockname reads back the one chosen.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no port to hold closed: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

std::string FixedPortsReason() {
  // Root is the only account that may bind them, so it gets an empty reason.
  if (geteuid() == 0) return "";
  return "the bank's hosts listen on fixed ports below 1024 (the portal on 443, SFTP on 22), "
         "which only root may take";
}

// Matches the port's listening inodes against the socket links in /proc/<pid>/fd, so only sockets
// that pid itself holds open count.
bool ListensOn(pid_t pid, int port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  // An unreadable fd folder, as for a process that is gone, yields no entries and so false; ec
  // keeps the iterator from throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    // A link that cannot be read gives an empty target, which matches nothing; for a socket,
    // substr(8, size - 9) strips "socket:[" and the closing bracket to leave the inode.
    const std::string target = std::filesystem::read_symlink(e.path(), unreadable).string();
    // "socket:[<inode>]"
    if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9)) > 0) return true;
  }
  return false;
}

int ListenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Returns a connected fd, or -1 when the connect fails, as it does against a ClosedPort.
int ConnectToLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes between a and b in both directions until either side reaches end of file or an
// error, a send fails, or stop becomes true.
void PumpBothWays(int a, int b, const std::atomic<bool>* stop) {
  char buf[65536];
  while (stop == nullptr || !stop->load()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // With a stop flag, poll wakes every 100 ms so the flag is seen; without one it blocks until a
    // socket is ready.
    int ready = poll(fds, 2, stop == nullptr ? -1 : 100);
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, whose 0 or -1 ends the pump.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error return instead
        // of SIGPIPE.
        ssize_t w = send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

LoopbackConnection::~LoopbackConnection() {
  if (fd_ >= 0) close(fd_);
}

// F_GETFD fails on a descriptor that has been closed, so this also reports false once fd_ was
// closed elsewhere.
bool LoopbackConnection::open() const { return fd_ >= 0 && fcntl(fd_, F_GETFD) != -1; }

// Replaces each @NAME@ in the template with its value: {"PORT", "2222"} turns "Port @PORT@" into
// "Port 2222". The search resumes after the inserted value, so a value containing its own key is
// not expanded again.
std::string FillTemplate(const std::string& template_path,
                         const std::map<std::string, std::string>& values) {
  std::string text = ReadFile(template_path);
  for (const auto& [name, value] : values) {
    const std::string key = "@" + name + "@";
    for (size_t pos = text.find(key); pos != std::string::npos;
         pos = text.find(key, pos + value.size())) {
      text.replace(pos, key.size(), value);
    }
  }
  return text;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  // The log is appended to and never truncated, so a peer restarted by Launch adds to the earlier
  // attempts' output.
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd < 0 || null_fd < 0) {
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return false;
  }
  // argv is built before fork, since allocating in the child is not async-signal-safe.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The peer goes when the test
    // process goes, however it ends (a crash or abort included), and lives
    // in a process group of its own, so that Stop() also ends what it forked.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come, so the child ends
    // itself; comparing with the pid saved before fork detects that.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    // Clears any signal mask inherited from the test process so the peer can receive SIGTERM.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    execv(cargv[0], cargv.data());
    // 127 reports that exec failed, for instance when the program is not installed.
    _exit(127);
  }
  // Both ends are closed in the parent whether or not fork succeeded.
  close(log_fd);
  close(null_fd);
  if (pid < 0) return false;
  setpgid(pid, pid);  // also from here, so that Stop() never races the child
  pid_ = pid;
  reaped_ = false;
  return true;
}

// Reaps without blocking. Once the child is reaped, status_ holds its exit code, or -1 if a signal
// ended it, and later calls return false without waiting again.
bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  // Polls Running until the child is reaped; on timeout the child's group is stopped and -1
  // returned.
  if (!WaitUntil([this] { return !Running(); })) {
    ADD_FAILURE() << "process " << pid_ << " did not end within " << kWaitLimit.count() << " s; stopped";
    Stop();
    return -1;
  }
  return status_;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  // Signals go out only while the child is not reaped, so its id (and its
  // group's) cannot belong to anyone else yet. The whole group, for what
  // the peer forked (sshd's per-connection children start sessions of their
  // own and end when their client disconnects).
  if (!reaped_) {
    kill(-pid_, SIGTERM);
    // Gives the group 10 seconds to end on SIGTERM, checking every 20 ms, before SIGKILL and a
    // blocking wait.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      reaped_ = true;
    }
  }
  // status_ is not set here; pid_ -1 makes later Stop and Wait calls return at once.
  pid_ = -1;
}

// ssh-keygen writes private_path and private_path.pub, with passphrase given to -N and name as the
// comment. RSA keys are 2048 bits, and pem selects the PEM private-key format. Any failure aborts
// the test process.
KeyPair MakeKeyPair(const std::string& dir, const std::string& name, const std::string& type,
                    bool pem, const std::string& passphrase) {
  KeyPair pair;
  pair.private_path = dir + "/" + name;
  std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase,
                                "-C", name, "-f", pair.private_path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  if (pem) argv.insert(argv.end(), {"-m", "PEM"});
  MustRun("ssh-keygen " + name, argv);
  pair.public_line = FirstTwoFields(ReadFile(pair.private_path + ".pub"));
  return pair;
}

// ssh-keygen -y derives the public half from the private key file; -P supplies the passphrase so
// it never prompts.
std::string PublicKeyLine(const std::string& private_path) {
  RunResult r = RunProgram({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", private_path});
  if (r.status != 0) Abort("ssh-keygen -y " + private_path, r);
  return FirstTwoFields(r.out);
}

std::string Peer::Log() const { return ReadFile(log_path_); }

// Makes up to three attempts, each polling every 20 ms for up to 30 s until the peer is ready,
// exits, or loses its candidate port. Success clears error_. If the child cannot be started,
// Launch returns at once. After three failed attempts error_ holds the message together with the
// log of every attempt.
void Peer::Launch(const std::string& dir, const std::string& name,
                  const std::function<std::vector<std::string>(int port)>& argv_for_port, PortFrom from,
                  const std::string& ready_file) {
  log_path_ = dir + "/" + name + ".log";
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Other port sources get 0 as the port argument.
    const int candidate = from == PortFrom::kCandidate ? CandidatePort() : 0;
    // Removing the ready file first keeps one left from an earlier attempt or run from passing for
    // readiness.
    if (!ready_file.empty()) std::filesystem::remove(ready_file);
    if (!child_.Start(argv_for_port(candidate), log_path_)) {
      error_ = name + ": cannot start";
      return;
    }
    auto ready = [&] {
      switch (from) {
        case PortFrom::kCandidate:
          if (ListensOn(child_.pid(), candidate)) {
            port_ = candidate;
            return true;
          }
          return false;
        case PortFrom::kReadyFile:
          if (!Exists(ready_file)) return false;
          // atoi yields 0 for a file that is empty or not a number.
          port_ = std::atoi(ReadFile(ready_file).c_str());
          return true;
        case PortFrom::kFixed:
          // kFixed only waits for the file; the caller sets port_ itself.
          return Exists(ready_file);
      }
      return false;
    };
    // A candidate port that another program listens on was taken before
    // the peer could bind it: no use waiting. (The peer's own sockets are
    // looked at last: it may have come to listen since.)
    auto taken = [&] {
      return from == PortFrom::kCandidate && !ListeningInodes(candidate).empty() &&
             !ListensOn(child_.pid(), candidate);
    };
    auto deadline = Clock::now() + kReadyTimeout;
    // A child that exits ends the wait early, and the attempt is retried.
    while (Clock::now() < deadline && child_.Running()) {
      if (ready()) {
        error_.clear();
        return;
      }
      if (taken()) break;
      std::this_thread::sleep_for(kPollStep);
    }
    // Stop reaps the child before the next attempt starts another.
    child_.Stop();
    error_ = name + " did not start listening; its log:\n" + Log();
  }
}

// Host keys are made once per folder and then reused. The config is written inside the argv
// builder, because the port is known only there, so each attempt rewrites it with extra_config
// lines ahead of the template's.
SshdPeer::SshdPeer(const std::string& dir, SshdOptions options)
    : dir_(std::filesystem::absolute(dir).string()), user_(CurrentUser()), root_(dir_ + "/root") {
  std::filesystem::create_directories(root_);
  // sshd's privilege separation needs this folder.
  mkdir("/run/sshd", 0755);
  std::string host_key_lines;
  std::vector<std::string> types{"rsa"};
  if (!options.rsa_host_key_only) types.push_back("ed25519");
  for (const std::string& type : types) {
    std::string path = dir_ + "/ssh_host_" + type + "_key";
    if (!Exists(path)) MakeKeyPair(dir_, "ssh_host_" + type + "_key", type, false, "");
    std::string line = PublicKeyLine(path);
    // host_keys_ is keyed by the public line's type field, such as "ssh-rsa", so HostKey takes
    // that name rather than "rsa".
    host_keys_[line.substr(0, line.find(' '))] = line;
    host_key_lines += "HostKey " + path + "\n";
  }
  // Starts with no authorized keys; Authorize appends them.
  WriteFile(dir_ + "/authorized_keys", "");
  std::string extra;
  for (const std::string& line : options.extra_config) extra += line + "\n";
  const std::string config = dir_ + "/sshd_config";
  Launch(dir_, "sshd", [&](int port) {
    WriteFile(config, extra + FillTemplate(PeersDir() + "/sshd_config.in",
                                   {{"PORT", std::to_string(port)},
                                    {"DIR", dir_},
                                    {"HOST_KEYS", host_key_lines}}));
    return std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config};
  });
}

// Returns empty for a type with no host key.
std::string SshdPeer::HostKey(const std::string& type) const {
  auto it = host_keys_.find(type);
  return it == host_keys_.end() ? "" : it->second;
}

std::string SshdPeer::AuthorizedKeysLines() const {
  std::string lines;
  for (const auto& [type, line] : host_keys_) lines += "127.0.0.1:" + std::to_string(port_) + " " + line + "\n";
  return lines;
}

// Rewrites the whole file with the line appended, keeping earlier keys.
void SshdPeer::Authorize(const std::string& public_line) {
  std::string path = dir_ + "/authorized_keys";
  WriteFile(path, ReadFile(path) + public_line + "\n");
}

AsyncsshPeer::AsyncsshPeer(const std::string& dir, AsyncsshMode mode, const std::string& user,
                           const std::string& password)
    : dir_(std::filesystem::absolute(dir).string() + "/asyncssh"), root_(dir_ + "/root") {
  std::filesystem::create_directories(root_);
  // Holds the name passed on --mode; "sftp" remains for a value outside the switch.
  const char* mode_name = "sftp";
  switch (mode) {
    case AsyncsshMode::kSftp: mode_name = "sftp"; break;
    case AsyncsshMode::kCraftedNames: mode_name = "crafted-names"; break;
    case AsyncsshMode::kShortReads: mode_name = "short-reads"; break;
    case AsyncsshMode::kSlowWrites: mode_name = "slow-writes"; break;
    case AsyncsshMode::kSlowReads: mode_name = "slow-reads"; break;
    case AsyncsshMode::kFailingClose: mode_name = "failing-close"; break;
    case AsyncsshMode::kSlowClose: mode_name = "slow-close"; break;
    case AsyncsshMode::kKeepNothing: mode_name = "keep-nothing"; break;
    case AsyncsshMode::kKeep64k: mode_name = "keep-64k"; break;
    case AsyncsshMode::kReplaceAfterRead: mode_name = "replace-after-read"; break;
    case AsyncsshMode::kAppendAfterRead: mode_name = "append-after-read"; break;
    case AsyncsshMode::kGrowing: mode_name = "growing"; break;
    case AsyncsshMode::kLyingSize: mode_name = "lying-size"; break;
    case AsyncsshMode::kEndlessReads: mode_name = "endless-reads"; break;
    case AsyncsshMode::kDeepTree: mode_name = "deep-tree"; break;
    case AsyncsshMode::kLongListing: mode_name = "long-listing"; break;
    case AsyncsshMode::kLongName: mode_name = "long-name"; break;
    case AsyncsshMode::kDrip: mode_name = "drip"; break;
    case AsyncsshMode::kFailingFsync: mode_name = "failing-fsync"; break;
    case AsyncsshMode::kHugePacket: mode_name = "huge-packet"; break;
    case AsyncsshMode::kBadReplyId: mode_name = "bad-reply-id"; break;
    case AsyncsshMode::kHugeNameCount: mode_name = "huge-name-count"; break;
    case AsyncsshMode::kClose: mode_name = "close"; break;
    case AsyncsshMode::kBannerClose: mode_name = "banner-close"; break;
    case AsyncsshMode::kLongBanner: mode_name = "long-banner"; break;
    case AsyncsshMode::kSilent: mode_name = "silent"; break;
    case AsyncsshMode::kLinesBeforeBanner: mode_name = "lines-before-banner"; break;
  }
  // The password travels in a file, not on the command line.
  const std::string password_file = dir_ + "/password";
  WriteFile(password_file, password);
  Launch(dir_, "asyncssh", [&](int port) {
    // EVENTS is removed at each attempt, so Events and Connections see only what the running
    // server recorded.
    std::filesystem::remove(dir_ + "/EVENTS");
    return std::vector<std::string>{"/usr/bin/python3", PeersDir() + "/asyncssh_server.py",
                                    "--port", std::to_string(port), "--mode", mode_name,
                                    "--dir", dir_, "--user", user,
                                    "--password-file", password_file, "--root", root_};
  }, PortFrom::kReadyFile, dir_ + "/READY");
}

// Binds the given address and port. Readiness is only READY existing, and port_ is set afterwards
// from the argument.
AsyncsshPeer::AsyncsshPeer(const std::string& dir, const std::string& address, int port,
                           const std::string& user, const std::string& password)
    : dir_(std::filesystem::absolute(dir).string() + "/asyncssh"), root_(dir_ + "/root") {
  std::filesystem::create_directories(root_);
  const std::string password_file = dir_ + "/password";
  WriteFile(password_file, password);
  Launch(dir_, "asyncssh", [&](int) {
    std::filesystem::remove(dir_ + "/EVENTS");
    return std::vector<std::string>{"/usr/bin/python3", PeersDir() + "/asyncssh_server.py",
                                    "--address", address, "--port", std::to_string(port),
                                    "--mode", "sftp", "--dir", dir_, "--user", user,
                                    "--password-file", password_file, "--root", root_};
  }, PortFrom::kFixed, dir_ + "/READY");
  port_ = port;
}

// The server writes the public half of its key next to it.
std::string AsyncsshPeer::HostKey() const {
  return FirstTwoFields(ReadFile(dir_ + "/asyncssh_host_key.pub"));
}

std::string AsyncsshPeer::AuthorizedKeysLines() const {
  return "127.0.0.1:" + std::to_string(port_) + " " + HostKey() + "\n";
}

std::vector<std::string> AsyncsshPeer::Events() const {
  // One entry per line of EVENTS, in file order.
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_ + "/EVENTS"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Creates the empty CLOSE-GO file in the server's folder.
void AsyncsshPeer::ReleaseClose() const { WriteFile(dir_ + "/CLOSE-GO", ""); }

// Counts lines equal to "connect" since the last launch.
int AsyncsshPeer::Connections() const {
  int n = 0;
  for (const std::string& e : Events()) n += e == "connect";
  return n;
}

TinyproxyPeer::TinyproxyPeer(const std::string& dir, const std::string& user,
                             const std::string& password) {
  const std::string base = std::filesystem::absolute(dir).string();
  const std::string config = base + "/tinyproxy.conf";
  // With user empty, the BASIC_AUTH placeholder is filled with nothing.
  const std::string auth = user.empty() ? "" : "BasicAuth " + user + " " + password;
  Launch(base, "tinyproxy", [&](int port) {
    WriteFile(config, FillTemplate(PeersDir() + "/tinyproxy.conf.in",
                                   {{"PORT", std::to_string(port)}, {"BASIC_AUTH", auth}}));
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config};
  });
}

// A CA valid for 2 days is always made. kSelfSigned returns a leaf signed by its own key, which
// the CA does not vouch for. Other kinds sign a CSR with the CA, and kExpired uses -days -1 so the
// certificate is already out of date. subject_alt_name uses openssl's syntax, such as
// "DNS:localhost".
TestCertificates MakeTestCertificates(const std::string& dir, const std::string& subject_alt_name,
                                      CertificateKind kind) {
  const std::string base = std::filesystem::absolute(dir).string();
  TestCertificates c{base + "/ca.pem", base + "/proxy.pem", base + "/proxy.key"};
  const std::string ca_key = base + "/ca.key", csr = base + "/proxy.csr", ext = base + "/proxy.ext";
  MustRun("openssl CA", {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-keyout", ca_key, "-out", c.ca_cert, "-days", "2", "-subj",
                         "/CN=qor test CA"});
  if (kind == CertificateKind::kSelfSigned) {
    MustRun("openssl self-signed", {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=localhost",
                                    "-addext", "subjectAltName=" + subject_alt_name});
    return c;
  }
  MustRun("openssl CSR", {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          c.key, "-out", csr, "-subj", "/CN=localhost"});
  WriteFile(ext, "subjectAltName=" + subject_alt_name + "\n");
  MustRun("openssl sign", {"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", c.ca_cert,
                           "-CAkey", ca_key, "-CAcreateserial", "-out", c.cert, "-days",
                           kind == CertificateKind::kExpired ? "-1" : "2", "-extfile", ext});
  return c;
}

StunnelPeer::StunnelPeer(const std::string& dir, int target_port, const TestCertificates& certs) {
  const std::string base = std::filesystem::absolute(dir).string();
  const std::string config = base + "/stunnel.conf";
  // Fills stunnel's template with the chosen port, target_port, the folder and the certificate
  // pair; each attempt rewrites it.
  Launch(base, "stunnel", [&](int port) {
    WriteFile(config, FillTemplate(PeersDir() + "/stunnel.conf.in",
                                   {{"PORT", std::to_string(port)},
                                    {"TARGET_PORT", std::to_string(target_port)},
                                    {"DIR", base},
                                    {"CERT", certs.cert},
                                    {"KEY", certs.key}}));
    return std::vector<std::string>{"/usr/bin/stunnel4", config};
  });
}

// The script and an empty request record are written before launch so the portal finds them at
// start. The port is fixed by the caller, and port_ comes from portal.ready.
PortalPeer::PortalPeer(const std::string& dir, const std::string& address, const TestCertificates& certs,
                       const std::string& user, const std::string& password, int port)
    : dir_(std::filesystem::absolute(dir).string()), address_(address), user_(user), password_(password) {
  WriteScript();
  WriteFile(dir_ + "/portal_requests.jsonl", "");
  // The portal writes the port it listens on into its ready file.
  Launch(
      dir_, "portal",
      [&](int) {
        return std::vector<std::string>{"/usr/bin/python3", PeersDir() + "/portal.py",
                                        "--address", address_, "--port", std::to_string(port),
                                        "--cert", certs.cert, "--key", certs.key,
                                        "--script", dir_ + "/portal_script.json",
                                        "--record", dir_ + "/portal_requests.jsonl",
                                        "--ready", dir_ + "/portal.ready"};
      },
      PortFrom::kReadyFile, dir_ + "/portal.ready");
}

// Each setter changes one field and rewrites the whole script.
void PortalPeer::SetFolders(const std::vector<std::string>& paths) {
  folders_ = paths;
  WriteScript();
}

void PortalPeer::SetReply(const std::string& op, int status, const std::string* body) {
  // A null body records the status with no body key in the script.
  replies_[op] = {status, body ? std::optional<std::string>(*body) : std::nullopt};
  WriteScript();
}

void PortalPeer::SetDrip(double seconds) {
  drip_ = seconds;
  WriteScript();
}

void PortalPeer::SetBodyEncoding(const std::string& encoding) {
  body_encoding_ = encoding;
  WriteScript();
}

void PortalPeer::SetEndlessHead(const std::string& part) {
  endless_head_ = part;
  WriteScript();
}

void PortalPeer::SetContentEncoding(const std::string& encoding) {
  content_encoding_ = encoding;
  WriteScript();
}

// Builds the portal's JSON from all fields. Optional keys appear only when set (drip above 0,
// strings non-empty); replies always appears as an object with one {status, body} per op.
void PortalPeer::WriteScript() {
  nlohmann::json script;
  script["user"] = user_;
  script["password"] = password_;
  script["folders"] = folders_;
  script["replies"] = nlohmann::json::object();
  if (drip_ > 0) script["drip"] = drip_;
  if (!body_encoding_.empty()) script["body_encoding"] = body_encoding_;
  if (!endless_head_.empty()) script["endless_headers"] = endless_head_;
  if (!content_encoding_.empty()) script["content_encoding"] = content_encoding_;
  for (const auto& [op, reply] : replies_) {
    nlohmann::json r;
    r["status"] = reply.first;
    if (reply.second) r["body"] = *reply.second;
    script["replies"][op] = r;
  }
  // Written whole and renamed, so the fixture never reads half a script.
  const std::string path = dir_ + "/portal_script.json";
  WriteFile(path + ".new", script.dump());
  std::filesystem::rename(path + ".new", path);
}

// Reads two whitespace-separated counts from the drip file; a missing or unreadable file leaves
// {0, 0}.
std::pair<std::size_t, std::size_t> PortalPeer::DripProgress() const {
  std::pair<std::size_t, std::size_t> progress{0, 0};
  std::ifstream(dir_ + "/portal_requests.jsonl.drip") >> progress.first >> progress.second;
  return progress;
}

// Each non-empty line of the record is one JSON request. has_auth is whether "user" is non-null,
// and data and xml are copied only when present.
std::vector<PortalRequest> PortalPeer::Requests() const {
  std::vector<PortalRequest> requests;
  std::istringstream lines(ReadFile(dir_ + "/portal_requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    PortalRequest r;
    r.path = j["path"];
    r.content_type = j["content_type"];
    r.has_auth = !j["user"].is_null();
    if (r.has_auth) {
      r.user = j["user"];
      r.password = j["password"];
    }
    if (!j["data"].is_null()) r.data = j["data"];
    if (!j["xml"].is_null()) {
      for (auto& [k, v] : j["xml"].items()) r.xml[k] = v;
    }
    r.error = j["error"];
    requests.push_back(std::move(r));
  }
  return requests;
}

}  // namespace qor::testing

namespace qor::testing {

// The chroot folder is a fresh 0755 folder under /run made with mkdtemp; if it cannot be made,
// error_ is set and sshd is not launched. sshd's pid file serves as readiness, and the port is 22.
UpdateServerPeer::UpdateServerPeer(const std::string& dir, const std::string& address)
    : dir_(std::filesystem::absolute(dir).string() + "/update-sshd"), address_(address),
      user_(CurrentUser()) {
  std::filesystem::create_directories(dir_);
  char root[] = "/run/qor-update.XXXXXX";
  if (mkdtemp(root) == nullptr || chmod(root, 0755) != 0) {
    error_ = "update server: cannot make the chroot folder";
    return;
  }
  root_ = root;
  mkdir("/run/sshd", 0755);
  MakeKeyPair(dir_, "ssh_host_ed25519_key", "ed25519", false, "");
  WriteFile(dir_ + "/authorized_keys", "");
  const std::string config = dir_ + "/sshd_config";
  WriteFile(config, FillTemplate(PeersDir() + "/update_sshd_config.in",
                                 {{"ADDRESS", address_}, {"DIR", dir_}, {"ROOT", root_}}));
  // sshd writes its pid file once it listens.
  Launch(dir_, "sshd", [&](int) {
    return std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config};
  }, PortFrom::kFixed, dir_ + "/sshd.pid");
  port_ = 22;
}

// Stops the peer first, then removes the chroot folder with its contents.
UpdateServerPeer::~UpdateServerPeer() {
  Stop();
  if (!root_.empty()) std::filesystem::remove_all(root_);
}

void UpdateServerPeer::Authorize(const std::string& public_line) {
  const std::string path = dir_ + "/authorized_keys";
  WriteFile(path, ReadFile(path) + public_line + "\n");
}

// Derives the host key's public line afresh from the private key, prefixed by address:22.
std::string UpdateServerPeer::AuthorizedKeysLines() const {
  return address_ + ":22 " + PublicKeyLine(dir_ + "/ssh_host_ed25519_key") + "\n";
}

// options.reply is written for the server before launch. Flags are added only when set, and --cert
// with --key only when cert is non-empty.
ProbeServerPeer::ProbeServerPeer(const std::string& dir, const ProbeServerOptions& options)
    : dir_(std::filesystem::absolute(dir).string() + "/probe-server") {
  std::filesystem::create_directories(dir_);
  WriteFile(dir_ + "/reply", options.reply);
  Launch(dir_, "probe_server", [&](int port) {
    std::vector<std::string> argv{"/usr/bin/python3", PeersDir() + "/probe_server.py",
                                  "--port", std::to_string(port), "--dir", dir_};
    if (options.read_request) argv.push_back("--read-request");
    if (options.hold) argv.push_back("--hold");
    if (!options.cert.empty()) argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
    return argv;
  }, PortFrom::kReadyFile, dir_ + "/READY");
}

int ProbeServerPeer::Connections() const {
  int n = 0;
  std::istringstream in(ReadFile(dir_ + "/EVENTS"));
  for (std::string line; std::getline(in, line);) n += line == "connect";
  return n;
}

// Reads request.1, request.2 and so on, stopping at the first missing number, so a gap hides the
// later files.
std::vector<std::string> ProbeServerPeer::Requests() const {
  std::vector<std::string> requests;
  for (int i = 1; Exists(dir_ + "/request." + std::to_string(i)); ++i) {
    requests.push_back(ReadFile(dir_ + "/request." + std::to_string(i)));
  }
  return requests;
}

}  // namespace qor::testing
