/*
 * Checks that Counter's Inc counts up from 1, and that two threads calling it at once get distinct
 * values with none skipped.
 */
#include "transfer/counter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qor {
namespace {

TEST(CounterTest, DistinctValuesAcrossThreads) {
  Counter c;
  EXPECT_EQ(c.Inc(), 1);
  EXPECT_EQ(c.Inc(), 2);
  std::vector<int64_t> a, b;
  std::thread ta([&] { for (int i = 0; i < 1000; ++i) a.push_back(c.Inc()); });
  std::thread tb([&] { for (int i = 0; i < 1000; ++i) b.push_back(c.Inc()); });
  ta.join();
  tb.join();
  std::set<int64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // After the two calls above, the 2000 threaded values must cover exactly 3 through 2002.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 3);
  EXPECT_EQ(*all.rbegin(), 2002);
}

}  // namespace
}  // namespace qor
