// The configurator against clients that try to get past its access rules:
// another account that closes its socket before the server looks at it, a
// flood of password guesses, and request heads that a proxy in front of
// the server could read otherwise than the server does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// The rest of a test in a network of its own, whose loopback interface
// also carries addresses outside 127.0.0.0/8: to the configurator, a
// connection between two of them comes from another machine. The test's
// thread, and the threads and programs that it starts from then on, are in
// that network until the object goes. Needs root.
class OwnNetwork {
 public:
  explicit OwnNetwork(const std::vector<std::string>& addresses) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
      skip_ = std::string("no network of its own: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    for (size_t i = 0; ok && i < addresses.size(); ++i) {
      ifreq alias{};
      const std::string name = "lo:" + std::to_string(i + 1);
      std::strncpy(alias.ifr_name, name.c_str(), IFNAMSIZ - 1);
      auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
      in->sin_family = AF_INET;
      ok = inet_pton(AF_INET, addresses[i].c_str(), &in->sin_addr) == 1 && ioctl(s, SIOCSIFADDR, &alias) == 0;
    }
    if (!ok) error_ = std::string("cannot set the network up: ") + std::strerror(errno);
    if (s >= 0) close(s);
  }
  ~OwnNetwork() {
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  // Why the test cannot have a network of its own; "" when it has one.
  const std::string& skip() const { return skip_; }
  // Why the network could not be set up; "" when it is.
  const std::string& error() const { return error_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string skip_, error_;
};

// A TCP connection from source to server:port (IPv4 addresses); -1 when it
// could not be made.
int ConnectFrom(const std::string& source, const std::string& server, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// The status of the answer to request sent from source to server:port; 0
// when none came within limit.
int StatusFrom(const std::string& source, const std::string& server, int port, const std::string& request,
               std::chrono::seconds limit) {
  const int fd = ConnectFrom(source, server, port);
  if (fd < 0) return 0;
  timeval bound{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char head[16] = {};
  size_t got = 0;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (ssize_t n; got < 12 && (n = recv(fd, head + got, 12 - got, 0)) > 0;) got += static_cast<size_t>(n);
  }
  close(fd);
  return got == 12 ? std::atoi(head + 9) : 0;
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

TEST(HostileClientsTest, AFloodOfGuessesFromOneHostLeavesAnotherHostsPasswordIn) {
  const std::string kServer = "10.77.0.1", kFlooder = "10.77.0.2", kAdministrator = "10.77.0.3";
  OwnNetwork network({kServer, kFlooder, kAdministrator});
  if (!network.skip().empty()) GTEST_SKIP() << network.skip();
  ASSERT_EQ(network.error(), "");
  TempDir app;
  std::string config = ServerConfig(true);
  const std::string loopback = "\"http_config_address\": \"127.0.0.1\"";
  config.replace(config.find(loopback), loopback.size(), "\"http_config_address\": \"" + kServer + "\"");
  QorServer qor(app.path(), config, {}, {"QOR_CONFIGURATOR_PASSWORD=correct horse battery"});
  ASSERT_TRUE(qor.ok()) << qor.error();
  const int port = qor.port();
  const std::string head = "GET /help HTTP/1.1\r\nHost: " + kServer + ":" + std::to_string(port) +
                           "\r\nConnection: close\r\nAuthorization: Basic ";
  const std::string guess = head + "eDp3cm9uZy1ndWVzcy0x\r\n\r\n";        // x:wrong-guess-1
  const std::string right = head + "eDpjb3JyZWN0IGhvcnNlIGJhdHRlcnk=\r\n\r\n";  // x:correct horse battery

  // One host keeps 100 wrong guesses on their way, each one answered
  // replaced by the next.
  std::atomic<bool> stop{false};
  std::atomic<size_t> turned_away{0};
  std::thread flood([&] {
    std::vector<int> open;
    while (!stop) {
      while (open.size() < 100) {
        const int fd = ConnectFrom(kFlooder, kServer, port);
        if (fd < 0) break;
        send(fd, guess.data(), guess.size(), MSG_NOSIGNAL);
        open.push_back(fd);
      }
      std::vector<pollfd> fds;
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      for (size_t i = fds.size(); i-- > 0;) {
        if (fds[i].revents == 0) continue;
        char answer[16] = {};
        if (recv(fds[i].fd, answer, 12, 0) == 12 && std::atoi(answer + 9) == 503) ++turned_away;
        close(fds[i].fd);
        open.erase(open.begin() + static_cast<long>(i));
      }
    }
    for (int fd : open) close(fd);
  });
  // Once the flood fills the queue of passwords that wait their turn, the
  // administrator's right password, from another host, still gets in at
  // its turn, every time.
  const bool full = WaitUntil([&] { return turned_away > 0; });
  std::vector<int> statuses;
  for (int i = 0; full && i < 3; ++i) {
    statuses.push_back(StatusFrom(kAdministrator, kServer, port, right, std::chrono::seconds(10)));
  }
  stop = true;
  flood.join();
  ASSERT_TRUE(full) << "the flood never filled the queue";
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_TRUE(qor.Running());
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
  auto in_version = [&](const std::string& version) {
    return "POST /mailboxconfig " + version + "\r\nHost: 127.0.0.1\r\n" + cookie + form + "Content-Length: 20\r\n\r\n" +
           body;
  };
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
      {"HTTP/1.2", in_version("HTTP/1.2"), 400},
      // Another major version is one the server does not speak.
      {"HTTP/2.0", in_version("HTTP/2.0"), 505},
      {"HTTP/0.9", in_version("HTTP/0.9"), 505},
      {"HTTP/1.1 without a host", "POST /mailboxconfig HTTP/1.1\r\n" + cookie + form + "Content-Length: 20\r\n\r\n" +
                                      body, 400},
      // Codings it cannot undo, which a proxy may frame otherwise.
      {"an unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunks, 501},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + body, 501},
      {"chunks, then gzip in a second header",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunks, 501},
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
