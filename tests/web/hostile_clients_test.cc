// The configurator against clients that try to get past its access rules:
// another account that closes its socket before the server looks at it, a
// flood of password guesses, and request heads that a proxy in front of
// the server could read otherwise than the server does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"
#include "support/web/qor_server.h"

namespace qor::testing {
namespace {

// The connections that the server on port holds or has not accepted yet.
size_t ServerConnections(int port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = ReadFile(table);
    for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
      // "sl: local remote st ...": the local address ends in the port.
      const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      const size_t local_at = line.find(':') + 2;
      const size_t local_end = line.find(' ', local_at);
      if (local_end == std::string::npos || line.substr(local_end - 5, 6) != local) continue;
      const std::string state = line.substr(line.find(' ', local_end + 1) + 1, 2);
      if (state == "01" || state == "08" || state == "03") ++count;  // established, close-wait, syn-received
    }
  }
  return count;
}

TEST(HostileClientsTest, ARequestWhoseSocketIsClosedAtOnceChangesNothing) {
  if (Nobody() == nullptr) GTEST_SKIP() << "another account needs root to start";
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));
  // The owner's cookie, a form that deletes the mailbox, and a padding
  // header that makes the head span several reads.
  auto request = [](size_t padding) {
    return "POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + TokenCookie() +
           (padding > 0 ? "\r\nX-Padding: " + std::string(padding, 'p') : "") +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n"
           "Connection: close\r\n\r\nop=delete&mid=BANK&x";
  };
  for (size_t padding : {0, 500, 3000, 8000, 20000, 40000, 63000, 70000}) {
    SCOPED_TRACE(padding);
    // Sent whole in one go and closed before the server reads any of it:
    // the kernel then reports the socket as root's.
    const int port = qor.port();
    ASSERT_TRUE(RunAsNobody([&] {
      for (int i = 0; i < 10; ++i) {
        LoopbackConnection conn(port);
        int on = 1;
        if (conn.fd() < 0 || setsockopt(conn.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return false;
        const std::string text = request(padding);
        if (send(conn.fd(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
      }
      return true;
    }));
    EXPECT_TRUE(WaitUntil([&] { return ServerConnections(port) == 0; })) << "the server still holds connections";
    EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
  }
  // A connection accepted while its socket was live, whose socket is
  // closed before its request comes: the account is asked again, and no
  // longer known.
  {
    HttpConnection conn(qor.port());
    ASSERT_EQ(conn.Send("GET", "/help").status, 200);
    int on = 1;
    ASSERT_EQ(setsockopt(conn.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    const std::string text = request(0);
    ASSERT_EQ(send(conn.fd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }  // closed: the corked request leaves only now
  EXPECT_TRUE(WaitUntil([&] { return ServerConnections(qor.port()) == 0; })) << "the server still holds connections";
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
  // The same request, read whole from the owner's account, does delete.
  const HttpReply owner = Exchange(qor.port(), request(3000));
  EXPECT_TRUE(owner.status == 200 || owner.status == 303) << owner.status;
  EXPECT_NE(ReadFile(app.Join("config.json")), stored);
  EXPECT_TRUE(qor.Running());
}

// The summed-up lines of refused passwords in log.
struct PasswordRefusals {
  size_t lines = 0, wrong = 0, turned_away = 0;
};
PasswordRefusals RefusalsIn(const std::string& log) {
  PasswordRefusals sum;
  const std::string mark = "Configurator passwords refused: ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    ++sum.lines;
    sum.wrong += std::stoul(line.substr(mark.size()));
    sum.turned_away += std::stoul(line.substr(line.find(" wrong, ") + 8));
  }
  return sum;
}

TEST(HostileClientsTest, WrongPasswordsAreLoggedAndSlowed) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true), {}, {"QOR_CONFIGURATOR_PASSWORD=correct horse battery"});
  ASSERT_TRUE(qor.ok()) << qor.error();
  const HeaderList wrong{{"Authorization", "Basic eDp3cm9uZy1ndWVzcy0x"}};  // x:wrong-guess-1
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> guesses;
  std::vector<int> statuses(3);
  for (int i = 0; i < 3; ++i) {
    guesses.emplace_back([&, i] { statuses[i] = Fetch(qor.port(), "GET", "/help", wrong).status; });
  }
  for (std::thread& t : guesses) t.join();
  // Three wrong passwords: the last one is checked two seconds after the
  // first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  for (int status : statuses) EXPECT_EQ(status, 401);
  EXPECT_EQ(Fetch(qor.port(), "GET", "/logoff").status, 200);
  EXPECT_EQ(qor.Wait(), 0);
  const std::string log = qor.Log();
  const PasswordRefusals refusals = RefusalsIn(log);
  EXPECT_EQ(refusals.wrong, 3u) << log;
  EXPECT_EQ(refusals.turned_away, 0u) << log;
  EXPECT_NE(log.find("their turn; from 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-guess"), std::string::npos) << log;
}

TEST(HostileClientsTest, AFloodOfGuessesChecksOnePasswordASecond) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true), {}, {"QOR_CONFIGURATOR_PASSWORD=correct horse battery"});
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string guess =
      "GET /help HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic eDp3cm9uZy1ndWVzcy0x\r\n"  // x:wrong-guess-1
      "Connection: close\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kWaitLimit;
  std::vector<std::unique_ptr<LoopbackConnection>> open;  // guesses without an answer yet
  std::map<int, int> statuses;
  auto send_guesses = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      open.push_back(std::make_unique<LoopbackConnection>(qor.port()));
      const int fd = open.back()->fd();
      if (fd < 0 || send(fd, guess.data(), guess.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(guess.size())) return false;
    }
    return true;
  };
  // Reads the answers that have come.
  auto read_answers = [&] {
    std::vector<pollfd> fds;
    for (const auto& c : open) fds.push_back({c->fd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) < 0) return false;
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char head[16] = {};
      const ssize_t n = recv(fds[i].fd, head, sizeof head - 1, 0);
      ++statuses[n >= 12 ? std::atoi(head + 9) : 0];
      open.erase(open.begin() + static_cast<long>(i));
    }
    return true;
  };
  // Forty wrong passwords at once fill the queue of those that wait their
  // turn. Then 20,000 guesses, up to 100 at a time, each one answered
  // replaced by the next.
  const size_t kGuesses = 40 + 20000;
  ASSERT_TRUE(send_guesses(40));
  for (size_t sent = 40; sent < kGuesses;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    const size_t n = std::min(kGuesses - sent, 100 - std::min<size_t>(open.size(), 100));
    ASSERT_TRUE(send_guesses(n));
    sent += n;
    ASSERT_TRUE(read_answers());
  }
  // The guesses still on their way are answered; those that wait their
  // turn are not, and they are never more than 32.
  while (open.size() > 32) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_TRUE(read_answers());
  }
  ASSERT_EQ(Fetch(qor.port(), "GET", "/logoff").status, 200);
  EXPECT_EQ(qor.Wait(), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // None got in; almost all were turned away unchecked; at most one a
  // second was checked; a few lines in the log tell of them all.
  EXPECT_EQ(statuses[200], 0);
  EXPECT_GT(statuses[503], 19000);
  const std::string log = qor.Log();
  const PasswordRefusals refusals = RefusalsIn(log);
  EXPECT_LE(refusals.wrong, seconds + 2) << log;
  // Every guess is in the log, or was still waiting at the logoff and got
  // no answer (one whose turn came just then may be both).
  size_t dropped = 0;
  for (const auto& c : open) {
    char head[16];
    dropped += recv(c->fd(), head, sizeof head, 0) <= 0;
  }
  EXPECT_LE(refusals.wrong + refusals.turned_away, kGuesses) << log;
  EXPECT_GE(refusals.wrong + refusals.turned_away + dropped, kGuesses) << log;
  EXPECT_LE(refusals.lines, seconds / 60 + 2) << log;
  EXPECT_LT(log.size(), 16u * 1024) << log;
}

TEST(HostileClientsTest, HeadsThatCanBeReadTwoWaysAreRefused) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));
  // Each would delete the mailbox if it were served.
  const std::string cookie = "Cookie: " + TokenCookie() + "\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string body = "op=delete&mid=BANK&x";
  const std::string chunks = "14\r\n" + body + "\r\n0\r\n\r\n";
  const std::string post = "POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + form;
  // A whole request as the body of another: served only where the length
  // of the first is not read as sent.
  const std::string smuggled = post + "Content-Length: 20\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"two lengths", post + "Content-Length: 20\r\nContent-Length: 2\r\n\r\n" + body, 400},
      {"a length and chunks", post + "Content-Length: 20\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400},
      {"two hosts", "POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n" + cookie + form +
                        "Content-Length: 20\r\n\r\n" + body, 400},
      {"a folded host", "POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\n evil.example\r\n" + cookie + form +
                            "Content-Length: 20\r\n\r\n" + body, 400},
      {"a blank before the colon", "POST /mailboxconfig HTTP/1.1\r\nHost : evil.example\r\n" + cookie + form +
                                       "Content-Length: 20\r\n\r\n" + body, 400},
      {"a blank before the length's colon",
       post + "Content-Length : " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled, 400},
      {"a blank before the coding's colon", post + "Transfer-Encoding : chunked\r\n\r\n" + chunks, 400},
      {"a name ending in a tab", post + "Content-Length\t: 20\r\n\r\n" + body, 400},
      {"a NUL in a header", "POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1" + std::string(1, '\0') +
                                ".evil.example\r\n" + cookie + form + "Content-Length: 20\r\n\r\n" + body, 400},
      {"a NUL ending a header", "POST /mailboxconfig HTTP/1.1\r\n" + cookie + "Host: 127.0.0.1" +
                                    std::string(1, '\0') + "\r\n" + form + "Content-Length: 20\r\n\r\n" + body, 400},
      {"a NUL in the target", "POST /mailboxconfig" + std::string(1, '\0') + "x HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  cookie + form + "Content-Length: 20\r\n\r\n" + body, 400},
      {"HTTP/1.2", "POST /mailboxconfig HTTP/1.2\r\nHost: 127.0.0.1\r\n" + cookie + form + "Content-Length: 20\r\n\r\n" +
                       body, 400},
      // Another major version is one the server does not speak.
      {"HTTP/2.0", "POST /mailboxconfig HTTP/2.0\r\nHost: 127.0.0.1\r\n" + cookie + form + "Content-Length: 20\r\n\r\n" +
                       body, 505},
      {"HTTP/1.1 without a host", "POST /mailboxconfig HTTP/1.1\r\n" + cookie + form + "Content-Length: 20\r\n\r\n" +
                                      body, 400},
      // Codings it cannot undo, which a proxy may frame otherwise.
      {"an unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunks, 501},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + body, 501},
      {"chunks, then gzip in a second header", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunks, 501},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunks, 400},
      {"chunks in HTTP/1.0", "POST /mailboxconfig HTTP/1.0\r\n" + cookie + form + "Transfer-Encoding: chunked\r\n\r\n" +
                                 chunks, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(qor.port(), c.request).status, c.status);
  }
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
  // Well-formed, the same heads are served.
  EXPECT_EQ(Exchange(qor.port(), "GET /help HTTP/1.0\r\n" + cookie + "\r\n").status, 200);
  EXPECT_EQ(Exchange(qor.port(), "GET /help HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "X-Empty:\r\nX-Blanks:  a b  \r\n"
                                 "Connection: close\r\n\r\n").status, 200);
  const std::string list = "op=bogus&mid=BANK&xx";
  EXPECT_EQ(Exchange(qor.port(), post + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n14\r\n" + list +
                                 "\r\n0\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace qor::testing
