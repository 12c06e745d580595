/*
 * Table-driven cases check when a Mailbox may run and when it is due, how both folder kinds fill
 * in a blank alias and read their end-line setting, and how the mailbox hands out session slots.
 * The session tests read the in-use counter under the mailbox's own mutex while other threads
 * block in LockSession, and each test releases every slot it takes.
 */
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "support/test_support.h"

namespace qor {
namespace {

// Send and Receive build shared folders with only Disabled set, so a case can describe each folder
// by one bool.
std::shared_ptr<SenderFolder> Send(bool disabled) {
  auto f = std::make_shared<SenderFolder>();
  f->Disabled = disabled;
  return f;
}

std::shared_ptr<ReceiveFolder> Receive(bool disabled) {
  auto f = std::make_shared<ReceiveFolder>();
  f->Disabled = disabled;
  return f;
}

// A mailbox is able only when it is not disabled and at least one folder, sending or receiving, is
// enabled; with no folders at all it is not able.
TEST(MailboxTest, IsAbleForExecution) {
  struct Case {
    const char* name;
    bool disabled;
    std::vector<bool> send, receive;  // Disabled of each folder
    bool want;
  };
  const Case cases[] = {
      {"one enabled folder of two", false, {true}, {false}, true},
      {"enabled send folder", false, {false}, {}, true},
      {"every folder disabled", false, {true}, {true}, false},
      {"no folders", false, {}, {}, false},
      {"disabled mailbox", true, {false}, {false}, false},
  };
  for (const Case& c : cases) {
    Mailbox mb;
    mb.Disabled = c.disabled;
    for (bool d : c.send) mb.SendFolders.push_back(Send(d));
    for (bool d : c.receive) mb.ReceiveFolders.push_back(Receive(d));
    EXPECT_EQ(mb.IsAbleForExecution(), c.want) << c.name;
  }
}

// The interval counts in minutes, and a mailbox is due only strictly after LastConnection plus the
// interval: with the last run at 10:00 and 10 minutes, it is not due at 10:10 but is due one tick
// later.
TEST(MailboxTest, IsReadyForExecution) {
  const Time ten = Time::Date(2024, 1, 1, 10, 0, 0, 0, Zone::UTC());
  // kMax pushes the next run so far out that even a century later it is not due, while kMin puts
  // it in the far past, so it is due at the very instant of the last run, unlike interval 0.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    bool has_last;
    int64_t interval;
    Time now;
    bool want;
  };
  const Case cases[] = {
      {"never ran", false, 10, ten, true},
      {"interval ends exactly now", true, 10, ten.Add(Minutes(10)), false},
      {"just after the interval", true, 10, ten.Add(Minutes(10)).Add(Duration(1)), true},
      {"interval 0 at the same instant", true, 0, ten, false},
      {"interval 0 just after", true, 0, ten.Add(Duration(1)), true},
      // Huge intervals saturate instead of wrapping into the past or future.
      {"largest interval", true, kMax, ten.Add(Days(365 * 100)), false},
      {"smallest interval", true, kMin, ten, true},
  };
  for (const Case& c : cases) {
    Mailbox mb;
    mb.ConnectionInterval = c.interval;
    // Without a LastConnection the mailbox counts as never having run and is due at once.
    if (c.has_last) mb.LastConnection = CustomDate{ten};
    EXPECT_EQ(mb.IsReadyForExecution(c.now), c.want) << c.name;
  }
}

// A blank alias is replaced by the last name of Local, ignoring a trailing slash: "/data/out/"
// gives "out". A path of only slashes, or one with backslashes, is kept as written, and an empty
// Local gives ".". A non-blank alias is kept exactly, spaces included.
TEST(FolderAccessorTest, ParseAlias) {
  struct Case {
    std::string alias, local, want;
  };
  const Case cases[] = {
      {"", "/data/out/", "out"},
      {"", "/data/out", "out"},
      {"", "/", "/"},
      {"", "///", "///"},  // the folder itself, as written
      {"", "C:\\in", "C:\\in"},
      {"", "a/\\", "a/\\"},
      {"", "", "."},
      {"  ", "/data/x", "x"},
      {"\t\u00a0", "/data/x", "x"},  // any white space counts as blank
      {" Out ", "/data/x", " Out "},
  };
  for (const Case& c : cases) {
    SenderFolder s;
    s.Alias = c.alias;
    s.Local = c.local;
    EXPECT_EQ(s.ParseAlias(), c.want) << c.local;
    // ParseAlias writes the default back into Alias, so a later read of the field sees it.
    EXPECT_EQ(s.Alias, c.want);  // the default stays in the record
    ReceiveFolder r;
    r.Alias = c.alias;
    r.Local = c.local;
    EXPECT_EQ(r.ParseAlias(), c.want) << c.local;
  }
}

// An empty value counts as binary. Only the three known words set a flag, and an unknown word sets
// none.
TEST(FolderAccessorTest, EndLine) {
  struct Case {
    std::string value;
    bool binary, windows, linux;
  };
  const Case cases[] = {
      {"", true, false, false},
      {"BINARY", true, false, false},
      {"Windows", false, true, false},
      {"linux", false, false, true},
      {" linux", false, false, false},  // blanks are not trimmed
      {"mac", false, false, false},
  };
  for (const Case& c : cases) {
    ReceiveFolder f;
    f.EndLine = c.value;
    EXPECT_EQ(f.IsEndLineBinary(), c.binary) << c.value;
    EXPECT_EQ(f.IsEndLineWindows(), c.windows) << c.value;
    EXPECT_EQ(f.IsEndLineLinux(), c.linux) << c.value;
  }
}

// The counter is read under mb.mu so the read does not race with a LockSession on another thread.
int64_t InUse(Mailbox& mb) {
  std::lock_guard l(mb.mu);
  return mb.sessionsInUse;
}

TEST(MailboxTest, SessionSlots) {
  Mailbox mb;
  mb.Sessions = 2;
  mb.LockSession();
  mb.LockSession();
  EXPECT_EQ(InUse(mb), 2);

  // third_id stays 0 until the thread runs, so the wait never asks whether an unstarted thread
  // sleeps.
  std::atomic<pid_t> third_id{0};
  std::atomic<bool> third_done{false};
  std::thread third([&] {
    third_id = testing::ThreadId();
    mb.LockSession();
    third_done = true;
  });
  // Both slots are taken, so the third holder waits for one.
  ASSERT_TRUE(testing::WaitUntil([&] { return third_done || (third_id != 0 && testing::ThreadSleeps(third_id)); }))
      << "the third holder neither waited nor got a slot";
  EXPECT_FALSE(third_done) << "a third slot was handed out";
  mb.ReleaseSession();
  third.join();
  EXPECT_TRUE(third_done);
  // The released slot went to the third holder, so two are still in use.
  EXPECT_EQ(InUse(mb), 2);
  mb.ReleaseSession();
  mb.ReleaseSession();
  EXPECT_EQ(InUse(mb), 0);
}

// Sessions of 0 still gives one slot, so a single LockSession does not block.
TEST(MailboxTest, SessionsBelowOneCountAsOne) {
  Mailbox mb;
  mb.Sessions = 0;
  mb.LockSession();
  EXPECT_EQ(InUse(mb), 1);
  mb.ReleaseSession();
}

}  // namespace
}  // namespace qor
