// Which local account holds the other end of a loopback connection. The
// configurator serves only some accounts of the machine, and every account
// can reach its loopback address, so the server asks the kernel whose
// socket the other end is: through its socket diagnostics (netlink
// sock_diag) or, where those are missing (a container whose host has no
// inet_diag, gVisor), through /proc/net/tcp and /proc/net/tcp6.
//
// Only a live socket names an account. A socket whose process has closed
// it (orphaned: no inode; FIN_WAIT or TIME_WAIT) is owned by nobody, and
// the kernel then reports root for it: such a peer counts as unknown.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace qor::web {

struct PeerAccount {
  // The account whose live socket is the other end; nullopt when none is
  // (the socket is closed, gone, or the lookup failed).
  std::optional<uid_t> uid;
  // Why the account could not be looked up at all: neither the socket
  // diagnostics nor /proc/net answered. Empty when one of them did.
  std::string unavailable;
};

// The account of the other end of the TCP connection between peer (its
// remote address) and local (its address on this side), both AF_INET or
// AF_INET6 (IPv4-mapped IPv6 addresses are taken as IPv4). Thread-safe;
// it never waits for more than a moment.
PeerAccount LookUpPeerAccount(const sockaddr_storage& peer, const sockaddr_storage& local);

// For tests: the socket diagnostics fail with netlink_error (an errno
// value; 0: they work), and the tables are read from proc_net instead of
// "/proc/net" (empty: "/proc/net"). Lookups under way may still use the
// previous setting.
void SetPeerLookupForTesting(int netlink_error, const std::string& proc_net);

}  // namespace qor::web
