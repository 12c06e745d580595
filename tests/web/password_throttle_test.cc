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

TEST(PasswordThrottleTest, AWrongPasswordHoldsTheNextOneASecond) {
  PasswordThrottle throttle({});
  Guesses g(4);
  EXPECT_EQ(throttle.Arrive(g.Make(0, false), "192.0.2.7", t0, g.Check()), Turn::kChecked);
  Ticket b = g.Make(1, true), c = g.Make(2, true);
  EXPECT_EQ(throttle.Arrive(b, "192.0.2.8", t0 + milliseconds(100), g.Check()), Turn::kWaiting);
  EXPECT_EQ(throttle.Arrive(c, "192.0.2.8", t0 + milliseconds(200), g.Check()), Turn::kWaiting);
  EXPECT_EQ(g.checks, 1);
  EXPECT_EQ(throttle.NextTurn(), t0 + seconds(1));
  EXPECT_TRUE(throttle.TakeTurns(t0 + milliseconds(999), g.Check()).empty());
  // Right passwords set no pace: both are checked in their turn, in order.
  EXPECT_EQ(throttle.TakeTurns(t0 + seconds(1), g.Check()), (std::vector<Ticket>{b, c}));
  EXPECT_EQ(g.checks, 3);
  EXPECT_FALSE(throttle.NextTurn());
  EXPECT_EQ(throttle.Arrive(g.Make(3, true), "192.0.2.8", t0 + seconds(1), g.Check()), Turn::kChecked);
}

TEST(PasswordThrottleTest, AFullQueueChecksNothing) {
  PasswordThrottle throttle({});
  const size_t kWaiting = 40, kGuesses = 20000;
  Guesses g(kWaiting + kGuesses);
  size_t waiting = 0;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting += throttle.Arrive(g.Make(i, false), "192.0.2.7", t0, g.Check()) == Turn::kWaiting;
  }
  EXPECT_EQ(waiting, 32u);
  EXPECT_EQ(g.checks, 1);
  // Right or wrong, every guess is turned away unchecked while 32 wait.
  size_t turned_away = 0;
  for (size_t i = kWaiting; i < kWaiting + kGuesses; ++i) {
    turned_away +=
        throttle.Arrive(g.Make(i, i % 2 == 0), "192.0.2.9", t0 + milliseconds(i / 40), g.Check()) == Turn::kTurnedAway;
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

TEST(PasswordThrottleTest, RefusalsAreSummedUpOnceAMinute) {
  PasswordThrottle throttle({2, seconds(1), seconds(60)});
  Guesses g(20);
  EXPECT_FALSE(throttle.Summary(t0, false));
  EXPECT_EQ(throttle.Arrive(g.Make(0, false), "192.0.2.7", t0, g.Check()), Turn::kChecked);
  EXPECT_EQ(throttle.Summary(t0, false),
            "Configurator passwords refused: 1 wrong, 0 turned away unchecked while 2 waited their turn; from "
            "192.0.2.7");
  // Two wait, eleven more from ten addresses are turned away.
  for (size_t i = 1; i <= 13; ++i) {
    throttle.Arrive(g.Make(i, false), "192.0.2." + std::to_string(i % 11), t0 + milliseconds(500), g.Check());
  }
  EXPECT_FALSE(throttle.Summary(t0 + seconds(59), false));
  EXPECT_EQ(throttle.Summary(t0 + seconds(60), false),
            "Configurator passwords refused: 0 wrong, 11 turned away unchecked while 2 waited their turn; from "
            "192.0.2.10, 192.0.2.3, 192.0.2.4, 192.0.2.5, 192.0.2.6, 192.0.2.7, 192.0.2.8, 192.0.2.9 and others");
  EXPECT_FALSE(throttle.Summary(t0 + seconds(200), true));
  // Stopping: the waiting ones are dropped unchecked, and none waits again.
  EXPECT_EQ(throttle.DropAll().size(), 2u);
  EXPECT_EQ(throttle.Arrive(g.Make(19, true), "192.0.2.7", t0 + seconds(300), g.Check()), Turn::kTurnedAway);
  EXPECT_EQ(g.checks, 1);
  EXPECT_FALSE(throttle.Summary(t0 + seconds(300), true));
}

}  // namespace
}  // namespace qor::web
