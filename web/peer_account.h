// Which local account holds the other end of a loopback connection. The
// configurator serves only some accounts of the machine, and every account
// can reach its loopback address, so the server asks the kernel whose
// socket the other end is: through its socket diagnostics (netlink
// sock_diag) or, where those are missing (a container whose host has no
// inet_diag, gVisor), through /proc/net/tcp and /proc/net/tcp6.
//
// Only a live socket names an account: one that a process holds (it has an
// inode) and that is open, or half-closed by its process after sending
// (shutdown for writing: FIN_WAIT on its side, CLOSE_WAIT on ours). A
// socket whose process has closed it (orphaned: no inode; FIN_WAIT or
// TIME_WAIT) is owned by nobody, and the kernel then reports root for it:
// such a peer counts as unknown.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qor::web {

struct PeerAccount {
  // The account whose live socket is the other end; nullopt when none is
  // (the socket is closed, gone, or the lookup failed).
  std::optional<uid_t> uid;
  // Why the account could not be looked up at all: neither the socket
  // diagnostics nor /proc/net answered. Empty when one of them did; then a
  // missing uid means that no live socket is the other end.
  std::string unavailable;
};

// The account of the other end of the TCP connection between peer (its
// remote address) and local (its address on this side), both AF_INET or
// AF_INET6 (IPv4-mapped IPv6 addresses are taken as IPv4). Thread-safe;
// where the socket diagnostics fail it reads the tables itself.
PeerAccount LookUpPeerAccount(const sockaddr_storage& peer, const sockaddr_storage& local);

// Looks accounts up for a server, so that a flood of connections does not
// slow it down. The socket diagnostics answer each lookup at once, on the
// caller's thread. Where they fail, reading the tables costs as much as the
// machine has sockets, so the lookups go to a thread of this object, which
// reads the tables once for all the lookups that came while it read them
// last and answers them all from that read.
class PeerAccountLookup {
 public:
  using Done = std::function<void(const PeerAccount&)>;

  PeerAccountLookup();
  // Answers the lookups that still wait with an unavailable account and
  // ends the thread.
  ~PeerAccountLookup();
  PeerAccountLookup(const PeerAccountLookup&) = delete;
  PeerAccountLookup& operator=(const PeerAccountLookup&) = delete;

  // Looks up the account of the connection between peer and local (as
  // LookUpPeerAccount). Returns it when the socket diagnostics answered;
  // otherwise returns nullopt and calls done with it, on this object's
  // thread, once the tables were read after this call. done must not call
  // this object. Thread-safe.
  std::optional<PeerAccount> Start(const sockaddr_storage& peer, const sockaddr_storage& local, Done done);

  // Looks the account up and waits for it. Thread-safe.
  PeerAccount Wait(const sockaddr_storage& peer, const sockaddr_storage& local);

 private:
  struct Query;
  void Read();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Query>> queries_;  // not yet answered; guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  std::thread reader_;                          // started by the first lookup that needs the tables; guarded by mu_
};

// For tests: the socket diagnostics fail with netlink_error (an errno
// value; 0: they work), and the tables are read from proc_net instead of
// "/proc/net" (empty: "/proc/net"). Lookups under way may still use the
// previous setting.
void SetPeerLookupForTesting(int netlink_error, const std::string& proc_net);

}  // namespace qor::web
