// The configurator's open connections, kept so that none can hold the
// server:
//   - a request must arrive whole within a deadline, counted from the
//     connection or from the end of the previous answer (CutOverdue);
//   - once more than evict_above connections are open, each new one cuts
//     the oldest one that waits for its request (neither its page runs nor
//     its password or its sender's account is being checked), so that
//     connections that send nothing or read nothing cannot keep others
//     out;
//   - an address outside loopback may hold at most per_address
//     connections, and a further one is cut at once, so that one remote
//     host cannot push the others out through the rule above. Loopback
//     addresses are exempt: every account of the machine shares them (and
//     may pick any of 127.0.0.0/8), so loopback peers are told apart by
//     their account instead.
// Cutting a connection shuts its socket down; the HTTP library then sees
// it end and closes it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/peer_account.h"

namespace qor::web {

class ConnectionRegistry;

// One client connection, from its accept to its close.
struct Connection {
  int fd = -1;
  sockaddr_storage remote{}, local{};
  std::string address;  // the remote address, numeric
  bool loopback = false;
  // Loopback: the account of the other end when the connection was
  // accepted.
  PeerAccount account;
  // The target of the request being read, as sent, and where the library
  // keeps it in the head it read (the library's thread only).
  std::string target;
  const char* target_at = nullptr;

 private:
  friend class ConnectionRegistry;
  // Guarded by the registry's mutex.
  std::chrono::steady_clock::time_point since_;  // the wait for the current request began
  bool arrived_ = false;                         // the current request is in whole
  bool held_ = false;                            // suspended: never cut
  bool cut_ = false;
  bool counted_ = false;  // counted against its address's limit
};

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionRegistry(size_t evict_above, size_t per_address)
      : evict_above_(evict_above), per_address_(per_address) {}

  // Takes a new connection in (it lives until Remove) and applies the
  // limits above.
  Connection* Add(std::unique_ptr<Connection> c, Clock::time_point now);

  // The library has closed c, or is about to close its socket: c goes.
  void Remove(Connection* c);

  // c's request has arrived whole: it has no deadline any more. held: c is
  // suspended (its page runs, or its password waits its turn) and is not
  // cut until Waiting.
  void Arrived(Connection* c, bool held);

  // c's answer is out: its next request must arrive within the deadline
  // from now.
  void Waiting(Connection* c, Clock::time_point now);

  // c is suspended while the server finds out who sent its request (held),
  // or no longer: held, it is not cut; released, its request keeps the
  // deadline it had.
  void Hold(Connection* c, bool held);

  // Cuts the connections whose request has not arrived whole within limit.
  void CutOverdue(Clock::time_point now, Clock::duration limit);

  size_t size() const;

 private:
  // Shuts c's socket down. Called with mu_ held, so that its socket is
  // still open (Remove waits for the lock).
  static void Cut(Connection& c);

  const size_t evict_above_;
  const size_t per_address_;
  mutable std::mutex mu_;
  std::unordered_map<const Connection*, std::unique_ptr<Connection>> connections_;  // guarded by mu_
  std::unordered_map<std::string, size_t> per_address_count_;                       // guarded by mu_
};

}  // namespace qor::web
