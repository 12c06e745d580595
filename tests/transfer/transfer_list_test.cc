// The transfer history: its bound, duplicates and the Records walk.
#include "transfer/transfer_list.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace qor {
namespace {

class TransferListTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBound(10); }
  void TearDown() override { SetBound(1000); }
  static void SetBound(int64_t b) {
    auto l = WriteRecords();
    appConfig.TransferRecords = b;
  }
  // Transfers named "0", "1", ... so that Names() shows which remain.
  std::shared_ptr<Transfer> Numbered(int n) {
    auto t = std::make_shared<Transfer>();
    t->Local = "/out/" + std::to_string(n);
    return t;
  }
  void Fill(TransferList& list, int n) {
    for (int k = 0; k < n; ++k) list.Add(Numbered(k));
  }
  static std::vector<std::string> Names(const std::vector<std::shared_ptr<Transfer>>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t->LocalFileName());
    return out;
  }
  static std::vector<std::string> All(TransferList& list) { return Names(list.Records(0, 1 << 20, 1)); }
};

TEST_F(TransferListTest, BoundDropsTheOldest) {
  TransferList list;
  Fill(list, 10);
  list.Add(Numbered(10));
  EXPECT_EQ(All(list), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));

  TransferList big;
  SetBound(1000);
  Fill(big, 25);
  SetBound(10);  // lowered: the next addition drops the whole excess
  big.Add(Numbered(25));
  EXPECT_EQ(All(big), (std::vector<std::string>{"16", "17", "18", "19", "20", "21", "22", "23", "24", "25"}));
}

TEST_F(TransferListTest, RecordsWalk) {
  TransferList list;
  Fill(list, 6);
  TransferList three;
  Fill(three, 3);
  TransferList empty;
  struct Case {
    TransferList* list;
    int64_t start, count, step;
    std::vector<std::string> want;
  } cases[] = {
      {&three, -1, 5, -1, {"2", "1", "0"}},   // newest first, all of them
      {&empty, -1, 5, -1, {}},
      {&three, 0, 2, 1, {"0", "1"}},          // the two oldest
      {&three, 5, 1, 1, {}},                   // start past the end
      {&three, -7, 1, 1, {"2"}},               // any negative start is the newest
      {&three, 0, 3, 0, {"0", "0", "0"}},      // step 0 repeats
      {&list, 1, 10, 2, {"1", "3", "5"}},
      {&list, 0, 0, 1, {}},
      {&list, 0, -1, 1, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(c.list->Records(c.start, c.count, c.step)), c.want)
        << c.start << " " << c.count << " " << c.step;
  }
}

TEST_F(TransferListTest, Duplicates) {
  const Time when = Time::FromUnix(1700000000, 0);
  auto file = [&](const std::string& local, int64_t size, Time mod) {
    auto t = std::make_shared<Transfer>();
    t->Local = local;
    t->Size = size;
    t->ModTime = mod;
    return t;
  };
  TransferList list;
  auto recorded = file("/out/a.txt", 10, when);
  ASSERT_TRUE(list.AddNoDuplicate(recorded).ok());
  // Queued or running (status 0): same name, size and time is a duplicate,
  // in another folder or of another mailbox too.
  EXPECT_EQ(list.AddNoDuplicate(file("/out/a.txt", 10, when)).message(), "transfer duplicated");
  EXPECT_EQ(list.AddNoDuplicate(file("C:\\other\\a.txt", 10, when.UTC())).message(),
            "transfer duplicated");
  // Another size or time is not.
  EXPECT_TRUE(list.AddNoDuplicate(file("/out/a.txt", 11, when)).ok());
  EXPECT_TRUE(list.AddNoDuplicate(file("/out/a.txt", 10, when.Add(Seconds(1)))).ok());
  EXPECT_EQ(list.Records(-1, 100, -1).size(), 3u);
  // Succeeded: still a duplicate. Failed: no longer.
  recorded->End("", 0);
  EXPECT_FALSE(list.AddNoDuplicate(file("/out/a.txt", 10, when)).ok());
  recorded->End("", 1);  // the first end stays
  EXPECT_FALSE(list.AddNoDuplicate(file("/out/a.txt", 10, when)).ok());

  TransferList failed;
  auto bad = file("/out/b.txt", 1, when);
  bad->End("broken", 1);
  failed.Add(bad);
  EXPECT_TRUE(failed.AddNoDuplicate(file("/out/b.txt", 1, when)).ok());
}

TEST_F(TransferListTest, ClearEmptiesTheList) {
  TransferList list;
  auto running = Numbered(1);
  list.Add(running);
  list.Clear();
  running->End("", 0);  // ending later does not bring it back
  EXPECT_TRUE(list.Records(-1, 1000, -1).empty());
}

}  // namespace
}  // namespace qor
