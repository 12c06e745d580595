// Which account holds the other end of a loopback connection: through the
// kernel's socket diagnostics, through /proc/net when those fail, and what
// the server does with each answer, and when neither answers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/peers.h"
#include "support/test_support.h"
#include "support/web/qor_server.h"
#include "web/http_server.h"
#include "web/peer_account.h"

namespace qor::web {
namespace {

// Puts the lookup back to normal when a test ends.
struct LookupFaults {
  LookupFaults(int netlink_error, const std::string& proc_net) { SetPeerLookupForTesting(netlink_error, proc_net); }
  ~LookupFaults() { SetPeerLookupForTesting(0, ""); }
};

// A socket address for the numeric address ip and port.
sockaddr_storage Address(const std::string& ip, int port) {
  sockaddr_storage a{};
  if (ip.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
  }
  return a;
}

socklen_t Length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A TCP connection on this machine: the client's socket, and the two
// addresses as the server's side sees them.
struct Pair {
  int client = -1, server = -1;
  sockaddr_storage remote{}, local{};
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// Connects a socket of family client_family to server_ip through a
// listener on listen_ip; false when this machine cannot.
bool Connect(const std::string& listen_ip, int client_family, const std::string& server_ip, Pair& pair) {
  sockaddr_storage at = Address(listen_ip, 0);
  const int listener = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int no = 0;
  if (at.ss_family == AF_INET6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  socklen_t length = sizeof at;
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&at), Length(at)) == 0 &&
            listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) == 0;
  const int port = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(at).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(at).sin_port);
  sockaddr_storage to = Address(server_ip, port);
  pair.client = socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ok = ok && pair.client >= 0 && connect(pair.client, reinterpret_cast<sockaddr*>(&to), Length(to)) == 0;
  pair.server = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  socklen_t r = sizeof pair.remote, l = sizeof pair.local;
  ok = ok && pair.server >= 0 && getpeername(pair.server, reinterpret_cast<sockaddr*>(&pair.remote), &r) == 0 &&
       getsockname(pair.server, reinterpret_cast<sockaddr*>(&pair.local), &l) == 0;
  if (listener >= 0) close(listener);
  return ok;
}

TEST(PeerAccountTest, OnlyALiveSocketNamesItsAccount) {
  struct Source {
    const char* name;
    int netlink_error;
  } sources[] = {{"socket diagnostics", 0}, {"/proc/net", EPROTONOSUPPORT}};
  struct Connection {
    const char* name;
    const char* listen_ip;
    int client_family;
    const char* server_ip;
  } connections[] = {
      {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", "::1", AF_INET6, "::1"},
      {"IPv4 to a dual-stack listener", "::", AF_INET, "127.0.0.1"},
      {"IPv4-mapped from an IPv6 socket", "::", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const Source& source : sources) {
    LookupFaults faults(source.netlink_error, "");
    for (const Connection& c : connections) {
      SCOPED_TRACE(std::string(source.name) + ", " + c.name);
      Pair pair;
      ASSERT_TRUE(Connect(c.listen_ip, c.client_family, c.server_ip, pair));
      PeerAccount live = LookUpPeerAccount(pair.remote, pair.local);
      EXPECT_EQ(live.uid, geteuid());
      EXPECT_EQ(live.unavailable, "");
      // Half-closed after its request, the socket is still its process's.
      ASSERT_EQ(shutdown(pair.client, SHUT_WR), 0);
      EXPECT_EQ(LookUpPeerAccount(pair.remote, pair.local).uid, geteuid());
      // Closed by its process, the socket lingers with root as its owner.
      close(pair.client);
      pair.client = -1;
      PeerAccount closed = LookUpPeerAccount(pair.remote, pair.local);
      EXPECT_FALSE(closed.uid) << *closed.uid;
      EXPECT_EQ(closed.unavailable, "");
    }
  }
}

TEST(PeerAccountTest, WithoutEitherSourceTheCauseIsNamed) {
  testing::TempDir nowhere;
  LookupFaults faults(EPROTONOSUPPORT, nowhere.Join("net"));
  Pair pair;
  ASSERT_TRUE(Connect("127.0.0.1", AF_INET, "127.0.0.1", pair));
  PeerAccount account = LookUpPeerAccount(pair.remote, pair.local);
  EXPECT_FALSE(account.uid);
  EXPECT_EQ(account.unavailable, "socket diagnostics: Protocol not supported; open " + nowhere.Join("net/tcp") +
                                     ": No such file or directory; open " + nowhere.Join("net/tcp6") +
                                     ": No such file or directory");
}

// The answer to request sent whole on a new connection to 127.0.0.1:port
// whose sending side is then shut down, as read until the server closes
// it; "" when none came. As nobody when as_nobody.
std::string HalfClosedExchange(int port, const std::string& request, bool as_nobody) {
  auto exchange = [&] {
    std::string reply;
    testing::LoopbackConnection conn(port);
    timeval limit{30, 0};
    if (conn.fd() < 0 || setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        send(conn.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        shutdown(conn.fd(), SHUT_WR) != 0) {
      return reply;
    }
    char buf[4096];
    for (ssize_t n; (n = recv(conn.fd(), buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    return reply;
  };
  return as_nobody ? testing::OutputAsNobody(exchange).value_or("") : exchange();
}

TEST(PeerAccountTest, TheServerAsksTheKernelOrProcNetAndNamesTheCauseOfARefusal) {
  if (testing::Nobody() == nullptr) GTEST_SKIP() << "another account needs root to start";
  AccessRules rules;
  rules.accounts = {geteuid()};
  rules.token = "t";
  int port = 0;
  const int listener = testing::ListenOnLoopback(SOMAXCONN, &port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  ConfiguratorServer server(rules);
  ASSERT_TRUE(server.Start(listener, false, 64).ok());
  // An asset: it needs no token, only the account.
  const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto status = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
  testing::TempDir nowhere;
  struct Case {
    const char* name;
    int netlink_error;
    std::string proc_net;
    bool owner_in;
    const char* refusal_says;
  } cases[] = {
      {"the socket diagnostics answer", 0, "", true, "QOR_CONFIGURATOR_USERS"},
      {"the tables answer", EPROTONOSUPPORT, "", true, "QOR_CONFIGURATOR_USERS"},
      {"nothing answers", EPROTONOSUPPORT, nowhere.path(), false, "socket diagnostics: Protocol not supported; open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookupFaults faults(c.netlink_error, c.proc_net);
    ::testing::internal::CaptureStdout();
    const testing::HttpReply mine = testing::Exchange(port, request);
    // A client that shuts its side down once it has sent its request is
    // still there to read the answer, and is the owner all the same.
    const std::string half_closed = HalfClosedExchange(port, request, false);
    const std::string nobody = testing::ReplyAsNobody(port, request);
    const std::string nobody_half_closed = HalfClosedExchange(port, request, true);
    testing::Exchange(port, request);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mine.status == 403, !c.owner_in) << mine.body;
    EXPECT_EQ(status(half_closed) == "HTTP/1.1 403 Forbidden", !c.owner_in) << half_closed;
    EXPECT_NE(half_closed, "");
    for (const std::string& refused : {nobody, nobody_half_closed}) {
      EXPECT_EQ(status(refused), "HTTP/1.1 403 Forbidden");
      EXPECT_NE(refused.find(c.refusal_says), std::string::npos) << refused;
    }
    if (!c.owner_in) {
      EXPECT_NE(mine.body.find(c.refusal_says), std::string::npos) << mine.body;
      // The cause is logged once, not once a connection.
      size_t lines = 0;
      for (size_t at = log.find("cannot find out which account"); at != std::string::npos;
           at = log.find("cannot find out which account", at + 1)) {
        ++lines;
      }
      EXPECT_EQ(lines, 1u) << log;
    }
  }
  server.Stop();
}

}  // namespace
}  // namespace qor::web
