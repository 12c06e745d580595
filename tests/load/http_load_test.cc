// The configurator under connections that hold on to it: slow bodies,
// pipelined range requests that are never read, more idle connections
// than the program has descriptors (the program runs with the usual limit
// of 1024 descriptors), and a flood of another account's connections where
// only /proc/net tells whose they are. The owner's requests must still be
// answered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"
#include "support/web/qor_server.h"
#include "web/access.h"
#include "web/http_server.h"
#include "web/peer_account.h"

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

// A connection to 127.0.0.1:port begun without waiting for it to be
// accepted; -1 when no socket could be made.
int StartConnecting(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(HttpLoadTest, AFloodOfConnectionsLeavesTheOwnerServedWhereOnlyProcNetNamesAccounts) {
  if (Nobody() == nullptr) GTEST_SKIP() << "another account needs root to start";
  constexpr int kFlood = 15000;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kFlood + 4096 + 512) GTEST_SKIP() << "the test needs " << kFlood + 4096 + 512 << " descriptors";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  // Only /proc/net tells whose a socket is, as in a container without
  // socket diagnostics.
  web::SetPeerLookupForTesting(EPROTONOSUPPORT, "");
  web::AccessRules rules;
  rules.accounts = {geteuid()};
  rules.token = "t";
  int port = 0;
  const int listener = ListenOnLoopback(SOMAXCONN, &port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  auto server = std::make_unique<web::ConfiguratorServer>(rules);
  ASSERT_TRUE(server->Start(listener, false, 4096).ok());

  // Another account opens 15,000 connections and holds them, and opens and
  // closes more until the test ends: each accept asks for the account of a
  // new peer, and the tables hold some 60,000 sockets.
  int ready[2], stop[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  std::thread flood([&] {
    RunAsNobody([&] {
      close(ready[0]);
      close(stop[1]);
      std::vector<int> held;
      for (int i = 0; i < kFlood; ++i) {
        const int fd = StartConnecting(port);
        if (fd >= 0) held.push_back(fd);
      }
      // The flood is in place once the server has taken every one in (and
      // cut the oldest).
      std::vector<pollfd> connecting;
      for (int fd : held) connecting.push_back({fd, POLLOUT, 0});
      const auto until_in = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!connecting.empty() && std::chrono::steady_clock::now() < until_in) {
        if (poll(connecting.data(), connecting.size(), 100) < 0) return false;
        std::erase_if(connecting, [](const pollfd& p) { return p.revents != 0; });
      }
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) return false;
      pollfd until{stop[0], POLLIN, 0};
      while (poll(&until, 1, 0) == 0) {
        const int fd = StartConnecting(port);
        if (fd >= 0) close(fd);
        poll(&until, 1, 1);
      }
      for (int fd : held) close(fd);
      return true;
    });
  });
  char byte = 0;
  pollfd in{ready[0], POLLIN, 0};
  const bool flooded = poll(&in, 1, 90000) == 1 && read(ready[0], &byte, 1) == 1;
  // The owner asks for an asset 100 times: it needs only the account (the
  // asset itself may be missing where the test runs). Each request waits
  // for two reads of the tables, which take a while under the sanitizers.
  int served = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  for (int i = 0; flooded && i < 100 && std::chrono::steady_clock::now() < deadline; ++i) {
    const int status =
        Exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status;
    served += status == 200 || status == 404;
  }
  close(stop[1]);
  flood.join();
  for (int fd : {ready[0], ready[1], stop[0]}) close(fd);
  server->Stop();
  server.reset();
  web::SetPeerLookupForTesting(0, "");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(flooded);
  EXPECT_EQ(served, 100);
}

}  // namespace
}  // namespace qor::testing
