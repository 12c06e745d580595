// The server's way to its end: a stop asked for from another thread, and
// the wait for the answers on their way.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"
#include "web/stop_sequence.h"

namespace qor::web {
namespace {

TEST(StopSequenceTest, AStopAskedAnywhereEndsTheWait) {
  StopSequence stop;
  EXPECT_FALSE(stop.asked());
  std::thread logoff([&] {
    stop.Ask();
    stop.Ask();
  });
  stop.WaitUntilAsked();
  EXPECT_TRUE(stop.asked());
  logoff.join();
}

TEST(StopSequenceTest, TheStopWaitsForTheAnswersOnTheirWay) {
  StopSequence stop;
  stop.AnswerQueued();
  stop.AnswerQueued();
  std::thread library([&] {
    stop.AnswerEnded();
    stop.AnswerEnded();
  });
  EXPECT_TRUE(stop.WaitForAnswers(testing::kWaitLimit));
  library.join();
  // An answer that never ends holds the stop only for the grace period.
  stop.AnswerQueued();
  EXPECT_FALSE(stop.WaitForAnswers(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace qor::web
