#include "web/password_throttle.h"

#include <algorithm>

#include "core/format.h"

namespace qor::web {

namespace {

// A summary names at most this many addresses; it says "and others" for
// the rest, so that many addresses cost no memory.
constexpr size_t kNamedAddresses = 8;

}  // namespace

void PasswordThrottle::Note(const std::string& address) {
  if (addresses_.size() < kNamedAddresses || addresses_.count(address)) {
    addresses_.insert(address);
  } else {
    other_addresses_ = true;
  }
}

bool PasswordThrottle::CheckNow(Ticket ticket, const std::string& address, Clock::time_point now,
                                const Check& check) {
  if (check(ticket)) return true;
  next_check_ = now + limits_.spacing;
  ++wrong_;
  Note(address);
  return false;
}

PasswordThrottle::Ticket PasswordThrottle::RemoveLatest(const std::string& address) {
  auto it = waiting_.find(address);
  Ticket ticket = it->second.back();
  it->second.pop_back();
  --waiting_count_;
  if (it->second.empty()) {
    waiting_.erase(it);
    turns_.erase(std::find(turns_.begin(), turns_.end(), address));
  }
  return ticket;
}

PasswordThrottle::Turn PasswordThrottle::Arrive(Ticket ticket, const std::string& address, Clock::time_point now,
                                                const Check& check, Ticket* displaced) {
  *displaced = nullptr;
  std::lock_guard lock(mu_);
  if (closed_) return Turn::kTurnedAway;
  // Only when none waits may a request be checked at once: a newcomer
  // never goes before those that wait their turn.
  if (waiting_count_ == 0 && now >= next_check_) {
    CheckNow(ticket, address, now, check);
    return Turn::kChecked;
  }
  if (waiting_count_ >= limits_.max_waiting) {
    // The address that holds most of the queue gives way; of several that
    // hold as many, the one whose turn comes last.
    const std::string* most = nullptr;
    size_t most_held = 0;
    for (auto it = turns_.rbegin(); it != turns_.rend(); ++it) {
      const size_t held = waiting_.at(*it).size();
      if (held > most_held) {
        most = &*it;
        most_held = held;
      }
    }
    auto own = waiting_.find(address);
    if (most == nullptr || (own != waiting_.end() && own->second.size() >= most_held)) {
      ++turned_away_;
      Note(address);
      return Turn::kTurnedAway;
    }
    const std::string from = *most;
    *displaced = RemoveLatest(from);
    ++turned_away_;
    Note(from);
  }
  auto [it, added] = waiting_.try_emplace(address);
  if (added) turns_.push_back(address);
  it->second.push_back(ticket);
  ++waiting_count_;
  return Turn::kWaiting;
}

std::vector<PasswordThrottle::Ticket> PasswordThrottle::TakeTurns(Clock::time_point now, const Check& check) {
  std::lock_guard lock(mu_);
  std::vector<Ticket> taken;
  while (waiting_count_ > 0 && now >= next_check_) {
    // The address whose turn it is gives its oldest request and, if it has
    // more, waits for its next turn behind the others.
    const std::string address = std::move(turns_.front());
    turns_.pop_front();
    auto it = waiting_.find(address);
    const Ticket ticket = it->second.front();
    it->second.pop_front();
    --waiting_count_;
    if (it->second.empty()) {
      waiting_.erase(it);
    } else {
      turns_.push_back(address);
    }
    CheckNow(ticket, address, now, check);
    taken.push_back(ticket);
  }
  return taken;
}

std::optional<PasswordThrottle::Clock::time_point> PasswordThrottle::NextTurn() const {
  std::lock_guard lock(mu_);
  if (waiting_count_ == 0) return std::nullopt;
  return next_check_;
}

std::vector<PasswordThrottle::Ticket> PasswordThrottle::DropAll() {
  std::lock_guard lock(mu_);
  std::vector<Ticket> dropped;
  for (auto& [address, tickets] : waiting_) dropped.insert(dropped.end(), tickets.begin(), tickets.end());
  waiting_.clear();
  turns_.clear();
  waiting_count_ = 0;
  closed_ = true;
  return dropped;
}

std::optional<std::string> PasswordThrottle::Summary(Clock::time_point now, bool force) {
  std::lock_guard lock(mu_);
  if (wrong_ + turned_away_ == 0) return std::nullopt;
  if (!force && last_summary_ && now - *last_summary_ < limits_.summary_interval) return std::nullopt;
  std::string from;
  for (const std::string& a : addresses_) from += (from.empty() ? "" : ", ") + a;
  if (other_addresses_) from += " and others";
  std::string line = Format(
      "Configurator passwords refused: %d wrong, %d turned away unchecked while %d waited their turn; from %s",
      wrong_, turned_away_, limits_.max_waiting, from);
  wrong_ = turned_away_ = 0;
  addresses_.clear();
  other_addresses_ = false;
  last_summary_ = now;
  return line;
}

}  // namespace qor::web
