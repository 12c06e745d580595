// The pace of password checks, on a clock of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "web/password_throttle.h"

namespace qor::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = PasswordThrottle::Clock;
using Ticket = PasswordThrottle::Ticket;
using Turn = PasswordThrottle::Turn;

// Requests numbered from 0, each with a right or wrong password; checks
// counts the passwords checked.
struct Guesses {
  std::vector<int> ids;
  std::map<Ticket, bool> right;
  int checks = 0;

  explicit Guesses(size_t n) : ids(n) {}
  Ticket Make(size_t i, bool is_right) {
    right[&ids[i]] = is_right;
    return &ids[i];
  }
  PasswordThrottle::Check Check() {
    return [this](Ticket t) {
      ++checks;
      return right.at(t);
    };
  }
};

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// Arrive without a request to give way for.
Turn Arrive(PasswordThrottle& throttle, Ticket t, const std::string& address, Clock::time_point now,
            const PasswordThrottle::Check& check) {
  Ticket displaced = nullptr;
  const Turn turn = throttle.Arrive(t, address, now, check, &displaced);
  EXPECT_EQ(displaced, nullptr);
  return turn;
}

TEST(PasswordThrottleTest, AWrongPasswordHoldsTheNextOneASecond) {
  PasswordThrottle throttle({});
  Guesses g(5);
  EXPECT_EQ(Arrive(throttle, g.Make(0, false), "192.0.2.7", t0, g.Check()), Turn::kChecked);
  Ticket b = g.Make(1, true), c = g.Make(2, true), d = g.Make(3, true);
  EXPECT_EQ(Arrive(throttle, b, "192.0.2.8", t0 + milliseconds(100), g.Check()), Turn::kWaiting);
  EXPECT_EQ(Arrive(throttle, c, "192.0.2.8", t0 + milliseconds(200), g.Check()), Turn::kWaiting);
  EXPECT_EQ(g.checks, 1);
  EXPECT_EQ(throttle.NextTurn(), t0 + seconds(1));
  EXPECT_TRUE(throttle.TakeTurns(t0 + milliseconds(999), g.Check()).empty());
  // A newcomer never goes before those that wait, even once their turn has
  // come.
  EXPECT_EQ(Arrive(throttle, d, "192.0.2.9", t0 + seconds(1), g.Check()), Turn::kWaiting);
  EXPECT_EQ(g.checks, 1);
  // Right passwords set no pace: all are checked now, the addresses taking
  // turns and each address's requests in order.
  EXPECT_EQ(throttle.TakeTurns(t0 + seconds(1), g.Check()), (std::vector<Ticket>{b, d, c}));
  EXPECT_EQ(g.checks, 4);
  EXPECT_FALSE(throttle.NextTurn());
  EXPECT_EQ(Arrive(throttle, g.Make(4, true), "192.0.2.8", t0 + seconds(1), g.Check()), Turn::kChecked);
}

TEST(PasswordThrottleTest, AFullQueueChecksNothingFromTheAddressThatFillsIt) {
  PasswordThrottle throttle({});
  const size_t kWaiting = 40, kGuesses = 20000;
  Guesses g(kWaiting + kGuesses);
  size_t waiting = 0;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting += Arrive(throttle, g.Make(i, false), "192.0.2.7", t0, g.Check()) == Turn::kWaiting;
  }
  EXPECT_EQ(waiting, 32u);
  EXPECT_EQ(g.checks, 1);
  // Right or wrong, every further guess of that address is turned away
  // unchecked while 32 wait.
  size_t turned_away = 0;
  for (size_t i = kWaiting; i < kWaiting + kGuesses; ++i) {
    turned_away += Arrive(throttle, g.Make(i, i % 2 == 0), "192.0.2.7", t0 + milliseconds(i / 40), g.Check()) ==
                   Turn::kTurnedAway;
  }
  EXPECT_EQ(turned_away, kGuesses);
  EXPECT_EQ(g.checks, 1);
  // The waiting wrong passwords are checked one a second.
  for (int s = 1; s <= 32; ++s) {
    EXPECT_EQ(throttle.TakeTurns(t0 + seconds(s), g.Check()).size(), 1u) << s;
    EXPECT_EQ(g.checks, 1 + s);
  }
  EXPECT_FALSE(throttle.NextTurn());
}

TEST(PasswordThrottleTest, AnotherAddressTakesThePlaceOfTheOneThatHoldsMost) {
  PasswordThrottle throttle({4, seconds(1), seconds(60)});
  Guesses g(20);
  EXPECT_EQ(Arrive(throttle, g.Make(0, false), "192.0.2.7", t0, g.Check()), Turn::kChecked);
  std::vector<Ticket> flood, a;
  for (size_t i = 1; i <= 4; ++i) {
    flood.push_back(g.Make(i, false));
    EXPECT_EQ(Arrive(throttle, flood.back(), "192.0.2.7", t0, g.Check()), Turn::kWaiting);
  }
  for (size_t i = 0; i < 5; ++i) a.push_back(g.Make(10 + i, true));
  // The queue is full of one address's guesses.
  struct Step {
    const char* address;
    Turn turn;
    Ticket displaced;  // the waiting request that gave way; null: none
  } steps[] = {
      // Another address takes the place of the latest guess of the one
      // that holds most, as long as it holds less itself.
      {"192.0.2.8", Turn::kWaiting, flood[3]},
      {"192.0.2.8", Turn::kWaiting, flood[2]},
      // Both hold two: a further request of either is turned away.
      {"192.0.2.8", Turn::kTurnedAway, nullptr},
      {"192.0.2.7", Turn::kTurnedAway, nullptr},
      // Of the two that hold most, the one whose turn comes last gives way.
      {"192.0.2.9", Turn::kWaiting, a[1]},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    Ticket displaced = nullptr;
    EXPECT_EQ(throttle.Arrive(a[i], steps[i].address, t0 + milliseconds(100), g.Check(), &displaced), steps[i].turn);
    EXPECT_EQ(displaced, steps[i].displaced);
  }
  EXPECT_EQ(g.checks, 1);
  // The addresses take turns, with a second after each wrong password.
  EXPECT_EQ(throttle.TakeTurns(t0 + seconds(1), g.Check()), (std::vector<Ticket>{flood[0]}));
  EXPECT_EQ(throttle.TakeTurns(t0 + seconds(2), g.Check()), (std::vector<Ticket>{a[0], a[4], flood[1]}));
  EXPECT_FALSE(throttle.NextTurn());
  EXPECT_EQ(throttle.Summary(t0 + seconds(2), false),
            "Configurator passwords refused: 3 wrong, 5 turned away unchecked while 4 waited their turn; from "
            "192.0.2.7, 192.0.2.8");
}

TEST(PasswordThrottleTest, RefusalsAreSummedUpOnceAMinute) {
  PasswordThrottle throttle({2, seconds(1), seconds(60)});
  Guesses g(20);
  EXPECT_FALSE(throttle.Summary(t0, false));
  EXPECT_EQ(Arrive(throttle, g.Make(0, false), "192.0.2.7", t0, g.Check()), Turn::kChecked);
  EXPECT_EQ(throttle.Summary(t0, false),
            "Configurator passwords refused: 1 wrong, 0 turned away unchecked while 2 waited their turn; from "
            "192.0.2.7");
  // Two wait; then eleven more from eleven addresses each take the place
  // of another, or are turned away.
  Ticket displaced = nullptr;
  for (size_t i = 1; i <= 13; ++i) {
    throttle.Arrive(g.Make(i, false), "192.0.2." + std::to_string(i % 11), t0 + milliseconds(500), g.Check(),
                    &displaced);
  }
  EXPECT_FALSE(throttle.Summary(t0 + seconds(59), false));
  EXPECT_EQ(throttle.Summary(t0 + seconds(60), false),
            "Configurator passwords refused: 0 wrong, 11 turned away unchecked while 2 waited their turn; from "
            "192.0.2.2, 192.0.2.3, 192.0.2.4, 192.0.2.5, 192.0.2.6, 192.0.2.7, 192.0.2.8, 192.0.2.9 and others");
  EXPECT_FALSE(throttle.Summary(t0 + seconds(200), true));
  // Stopping: the waiting ones are dropped unchecked, and none waits again.
  EXPECT_EQ(throttle.DropAll().size(), 2u);
  EXPECT_EQ(Arrive(throttle, g.Make(19, true), "192.0.2.7", t0 + seconds(300), g.Check()), Turn::kTurnedAway);
  EXPECT_EQ(g.checks, 1);
  EXPECT_FALSE(throttle.Summary(t0 + seconds(300), true));
}

}  // namespace
}  // namespace qor::web
