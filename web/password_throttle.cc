#include "web/password_throttle.h"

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

PasswordThrottle::Turn PasswordThrottle::Arrive(Ticket ticket, const std::string& address, Clock::time_point now,
                                                const Check& check) {
  std::lock_guard lock(mu_);
  if (closed_) return Turn::kTurnedAway;
  if (waiting_.empty() && now >= next_check_) {
    CheckNow(ticket, address, now, check);
    return Turn::kChecked;
  }
  if (waiting_.size() >= limits_.max_waiting) {
    ++turned_away_;
    Note(address);
    return Turn::kTurnedAway;
  }
  waiting_.emplace_back(ticket, address);
  return Turn::kWaiting;
}

std::vector<PasswordThrottle::Ticket> PasswordThrottle::TakeTurns(Clock::time_point now, const Check& check) {
  std::lock_guard lock(mu_);
  std::vector<Ticket> taken;
  while (!waiting_.empty() && now >= next_check_) {
    auto [ticket, address] = std::move(waiting_.front());
    waiting_.pop_front();
    CheckNow(ticket, address, now, check);
    taken.push_back(ticket);
  }
  return taken;
}

std::optional<PasswordThrottle::Clock::time_point> PasswordThrottle::NextTurn() const {
  std::lock_guard lock(mu_);
  if (waiting_.empty()) return std::nullopt;
  return next_check_;
}

std::vector<PasswordThrottle::Ticket> PasswordThrottle::DropAll() {
  std::lock_guard lock(mu_);
  std::vector<Ticket> dropped;
  for (auto& [ticket, address] : waiting_) dropped.push_back(ticket);
  waiting_.clear();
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
