// The configurator under connections that hold on to it: slow bodies,
// pipelined range requests that are never read, and more idle connections
// than the program has descriptors. The program runs with the usual limit
// of 1024 descriptors; the owner's requests must still be answered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"
#include "support/web/qor_server.h"

namespace qor::testing {
namespace {

// Sends as much of text as the socket takes now, without waiting.
void SendWhatFits(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

TEST(HttpLoadTest, HeldConnectionsLeaveTheOwnerAnswered) {
  // The test itself holds some 1,700 connections.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096) GTEST_SKIP() << "the test needs 4096 descriptors";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  TempDir app;
  QorServer qor(app.path(), ServerConfig(true), {}, {}, {"/usr/bin/prlimit", "--nofile=1024:1024"});
  ASSERT_TRUE(qor.ok()) << qor.error();
  auto owner_answered = [&] {
    HttpReply r = Fetch(qor.port(), "GET", "/help");
    return r.status == 200 && TitleOf(r.body) == "Help";
  };
  ASSERT_TRUE(owner_answered());

  std::vector<std::unique_ptr<LoopbackConnection>> held;
  auto open = [&](const std::string& first_bytes) {
    held.push_back(std::make_unique<LoopbackConnection>(qor.port()));
    if (held.back()->fd() >= 0) SendWhatFits(held.back()->fd(), first_bytes);
  };

  // Forms whose body never comes.
  for (int i = 0; i < 300; ++i) {
    open("POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + TokenCookie() +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 10000\r\n\r\nop=");
  }
  EXPECT_TRUE(owner_answered()) << "slow bodies";

  // Pipelined requests for thousands of ranges of an asset, never read.
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 2000; ++i) ranges += ',' + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  std::string pipelined;
  for (int i = 0; i < 30; ++i) pipelined += "GET /css/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + ranges + "\r\n\r\n";
  for (int i = 0; i < 300; ++i) open(pipelined);
  EXPECT_TRUE(owner_answered()) << "unread ranges";

  // More idle connections than the program has descriptors.
  for (int i = 0; i < 1100; ++i) open("");
  EXPECT_TRUE(owner_answered()) << "idle connections";
  EXPECT_TRUE(owner_answered()) << "idle connections, again";

  EXPECT_TRUE(qor.Running());
  held.clear();
  EXPECT_EQ(Fetch(qor.port(), "GET", "/logoff").status, 200);
  EXPECT_EQ(qor.Wait(), 0);
  EXPECT_EQ(qor.Log().find("Too many open files"), std::string::npos) << qor.Log();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
}

}  // namespace
}  // namespace qor::testing
