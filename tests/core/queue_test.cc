#include "core/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace qor {
namespace {

TEST(QueueTest, FifoAndDrainAfterClose) {
  BlockingQueue<std::unique_ptr<int>> q(3);
  EXPECT_TRUE(q.Push(std::make_unique<int>(1)));
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(2)));
  EXPECT_TRUE(q.Push(std::make_unique<int>(3)));
  EXPECT_FALSE(q.TryPush(std::make_unique<int>(4)));  // full
  q.Close();
  q.Close();
  EXPECT_FALSE(q.Push(std::make_unique<int>(5)));
  EXPECT_EQ(**q.Pop(), 1);
  EXPECT_EQ(**q.TryPop(), 2);
  EXPECT_EQ(**q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(QueueTest, PushWaitsForRoom) {
  constexpr int kItems = 50;
  BlockingQueue<int> q(1);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(q.Push(i));
      pushed.fetch_add(1);
    }
  });
  for (int i = 0; i < kItems; ++i) {
    // A push can only have returned for the items taken plus the one slot.
    EXPECT_LE(pushed.load(), i + 1);
    EXPECT_EQ(q.Pop(), i);
  }
  producer.join();
  EXPECT_EQ(pushed.load(), kItems);
}

TEST(QueueTest, CloseWakesEveryWaiter) {
  BlockingQueue<int> empty(4);
  BlockingQueue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(empty.Pop(), std::nullopt);
      woken.fetch_add(1);
    });
    waiters.emplace_back([&] {
      EXPECT_FALSE(full.Push(1));
      woken.fetch_add(1);
    });
  }
  empty.Close();
  full.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 6);
  EXPECT_EQ(full.Pop(), 0);  // queued before the close, still handed out
}

TEST(QueueTest, CapacityZeroHandsOver) {
  BlockingQueue<int> q(0);
  std::atomic<pid_t> sender_id{0};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    sender_id = testing::ThreadId();
    EXPECT_TRUE(q.Push(7));
    returned = true;
  });
  // Once the item is queued the sender either returns from Push at once,
  // which it must not do, or goes to sleep in it until the item is taken.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return q.size() == 1 && (returned || testing::ThreadSleeps(sender_id));
  })) << "the item was never queued";
  EXPECT_FALSE(returned.load()) << "Push returned before its item was taken";
  EXPECT_EQ(q.Pop(), 7);
  sender.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace qor
