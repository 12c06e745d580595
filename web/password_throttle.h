// The pace at which the configurator checks passwords, so that guessing
// the remote-access password takes ages and costs the log little, and so
// that one host's guesses cannot keep another host's password out:
//   - once a wrong password was checked, the next password is checked no
//     sooner than `spacing` later;
//   - requests that carry a password meanwhile wait their turn: the
//     addresses that have requests waiting take turns, one request each,
//     and the requests of one address go in the order they came;
//   - at most `max_waiting` requests wait. When that many wait, the
//     address that holds most of them gives way: a further request from
//     that address (or from one that holds as many) is turned away, and
//     one from another address takes the place of that address's latest
//     waiting request, which is turned away instead. A request turned away
//     is not checked at all, right or wrong (the server answers 503), so
//     the pace holds however many guesses come;
//   - refusals (wrong passwords and requests turned away) are counted, with
//     their addresses, for a summary line at most once per
//     `summary_interval`.
// The clock is the caller's: every call takes the current time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qor::web {

class PasswordThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // A request that carries a password, as the caller knows it.
  using Ticket = void*;
  // Checks the password of ticket's request; true when it is right. Called
  // with the throttle's lock held: it must not call the throttle.
  using Check = std::function<bool(Ticket)>;

  // The defaults are the configurator's pace: one wrong password a second,
  // 32 waiting, a summary a minute.
  struct Limits {
    size_t max_waiting = 32;
    Clock::duration spacing = std::chrono::seconds(1);
    Clock::duration summary_interval = std::chrono::seconds(60);
  };

  explicit PasswordThrottle(Limits limits) : limits_(limits) {}

  enum class Turn {
    kChecked,     // check was called for the ticket
    kWaiting,     // it waits; TakeTurns checks it when its turn comes
    kTurnedAway,  // not checked: too many wait, and its address holds most
  };

  // A request that carries a password arrives from address. When it takes
  // the place of another address's waiting request, *displaced is set to
  // that request, which no longer waits and was not checked (the caller
  // turns it away); else *displaced is set to null.
  Turn Arrive(Ticket ticket, const std::string& address, Clock::time_point now, const Check& check,
              Ticket* displaced);

  // Checks the waiting requests whose turn has come, in turn, and returns
  // them; the caller answers each as check found.
  std::vector<Ticket> TakeTurns(Clock::time_point now, const Check& check);

  // When the first waiting request's turn comes; nullopt when none waits.
  std::optional<Clock::time_point> NextTurn() const;

  // Removes every waiting request unchecked and returns them (the server
  // stops). From then on every request is turned away, uncounted, so that
  // none is left waiting.
  std::vector<Ticket> DropAll();

  // The summary of the refusals counted since the previous summary, once
  // summary_interval has passed since it (at once when force); nullopt
  // when there is nothing to say yet.
  std::optional<std::string> Summary(Clock::time_point now, bool force);

 private:
  // Remembers address for the summary. Called with mu_ held.
  void Note(const std::string& address);
  // Runs check for ticket and counts a wrong password. Called with mu_ held.
  bool CheckNow(Ticket ticket, const std::string& address, Clock::time_point now, const Check& check);

  // Removes address's latest waiting request and returns it. Called with
  // mu_ held.
  Ticket RemoveLatest(const std::string& address);

  const Limits limits_;
  mutable std::mutex mu_;
  // The waiting requests of each address, oldest first; an address without
  // any has no entry. Guarded by mu_.
  std::map<std::string, std::deque<Ticket>> waiting_;
  // The addresses of waiting_ in the order their turns come; guarded by mu_.
  std::deque<std::string> turns_;
  size_t waiting_count_ = 0;        // guarded by mu_
  Clock::time_point next_check_{};  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
  // Counted for the next summary; guarded by mu_.
  size_t wrong_ = 0;
  size_t turned_away_ = 0;
  std::set<std::string> addresses_;
  bool other_addresses_ = false;
  std::optional<Clock::time_point> last_summary_;  // guarded by mu_
};

}  // namespace qor::web
