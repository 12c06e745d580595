/*
 * Owns every open connection, keyed by its pointer, under one mutex, and decides which to cut. Add
 * applies the per-address limit and evicts the oldest waiting connection, and CutOverdue applies
 * the request deadline. Arrived, Hold and Waiting set the flags that these rules read, and Remove
 * drops a connection and returns its per-address count.
 */
#include "web/connections.h"

#include <sys/socket.h>

namespace qor::web {

void ConnectionRegistry::Cut(Connection& c) {
  c.cut_ = true;
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
}

Connection* ConnectionRegistry::Add(std::unique_ptr<Connection> c, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Connection* added = c.get();
  added->since_ = now;
  connections_.emplace(added, std::move(c));
  if (!added->loopback) {
    size_t& count = per_address_count_[added->address];
    // A connection over the limit is still registered and returned, but cut and uncounted, so its
    // Remove leaves the count alone.
    if (count >= per_address_) {
      Cut(*added);
      return added;
    }
    ++count;
    added->counted_ = true;
  }
  // With evict_above 100, the 101st open connection makes one other connection be cut.
  if (connections_.size() <= evict_above_) return added;
  Connection* oldest = nullptr;
  for (auto& [key, p] : connections_) {
    // Held and already cut connections are passed over; when none is left, nothing is cut.
    if (!p->held_ && !p->cut_ && p.get() != added && (oldest == nullptr || p->since_ < oldest->since_)) {
      oldest = p.get();
    }
  }
  if (oldest != nullptr) Cut(*oldest);
  return added;
}

void ConnectionRegistry::Remove(Connection* c) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(c);
  if (it == connections_.end()) return;
  if (c->counted_) {
    auto count = per_address_count_.find(c->address);
    // An address whose count reaches zero is erased, so the map holds only addresses with counted
    // connections.
    if (--count->second == 0) per_address_count_.erase(count);
  }
  connections_.erase(it);
}

void ConnectionRegistry::Arrived(Connection* c, bool held) {
  std::lock_guard lock(mu_);
  c->arrived_ = true;
  c->held_ = held;
}

void ConnectionRegistry::Waiting(Connection* c, Clock::time_point now) {
  std::lock_guard lock(mu_);
  c->arrived_ = c->held_ = false;
  c->since_ = now;
}

void ConnectionRegistry::Hold(Connection* c, bool held) {
  std::lock_guard lock(mu_);
  c->held_ = held;
}

void ConnectionRegistry::CutOverdue(Clock::time_point now, Clock::duration limit) {
  std::lock_guard lock(mu_);
  for (auto& [key, c] : connections_) {
    if (!c->arrived_ && !c->held_ && !c->cut_ && now - c->since_ > limit) Cut(*c);
  }
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

}  // namespace qor::web
