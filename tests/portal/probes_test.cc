#include "portal/probes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor::testing {
namespace {

// What a server sends, fed in one piece and byte by byte.
TEST(FirstLineTest, KeepsTheBeginningOfTheFirstLine) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", ""},
      {"SSH-2.0-OpenSSH_9.2p\r\nrest", "SSH-2.0-OpenSSH_9.2p"},  // 20 bytes before CR LF
      {"HTTP/1.1 404 Not Found\r\n", "HTTP/1.1 404 Not Foun"},   // cut at 21
      {"\r\nbody", ""},                                           // empty first line
      {"abc\ndef\n", "abc"},                                      // LF only
      {"no line end at all, quite long", "no line end at all, q"},
      {"short", "short"},
      {"ab\ncd\r\n", "ab\ncd"},  // a CR anywhere wins over an earlier LF
      {"ab\n" + std::string(30, 'x') + "\r", "ab\n" + std::string(18, 'x')},
  };
  for (const Case& c : cases) {
    FirstLine whole;
    whole.Add(c.data);
    EXPECT_EQ(whole.Text(), c.want) << c.data;
    FirstLine bytes;
    for (char ch : c.data) bytes.Add(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.Text(), c.want) << c.data;
  }
}

ProbeServerOptions Plain(std::string reply, bool hold = false) {
  ProbeServerOptions o;
  o.reply = std::move(reply);
  o.hold = hold;
  return o;
}

ProbeServerOptions Tls(std::string reply, const TestCertificates& certs, bool read_request = false) {
  ProbeServerOptions o = Plain(std::move(reply));
  o.read_request = read_request;
  o.cert = certs.cert;
  o.key = certs.key;
  return o;
}

Server Target(const std::string& protocol, int port, const std::string& path = "") {
  Server s;
  s.Address = "127.0.0.1";
  s.Port = port;
  s.Protocol = protocol;
  s.Path = path;
  // Left over from an earlier probe: cleared first.
  s.Connectable = true;
  s.Received = "old";
  s.Resolved = "old";
  return s;
}

TEST(TestConnectionTest, ReachableServers) {
  TempDir dir;
  const TestCertificates certs = MakeTestCertificates(dir.path());
  struct Case {
    const char* name;
    ProbeServerOptions options;
    std::string protocol, path;
    std::string received;
  } cases[] = {
      {"ssh banner", Plain("SSH-2.0-OpenSSH_9.2p1 Debian\r\n"), "SSH", "", "SSH-2.0-OpenSSH_9.2p1"},
      {"plain tcp, LF only", Plain("220 ready\nmore\n"), "", "", "220 ready"},
      {"long line", Plain(std::string(40, 'z')), "", "", std::string(21, 'z')},
      {"close without data", Plain(""), "SSH", "", ""},
      {"reply starting with CR LF", Plain("\r\nhello"), "SSH", "", ""},
      {"tls banner", Tls("hello over tls\r\n", certs), "TLS", "", "hello over tls"},
      {"https status line", Tls("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", certs, true),
       "HTTPS", "mft/index.html", "HTTP/1.1 404 Not Foun"},
  };
  for (const Case& c : cases) {
    TempDir peer_dir;
    ProbeServerPeer peer(peer_dir.path(), c.options);
    ASSERT_TRUE(peer.ok()) << peer.error();
    Server s = Target(c.protocol, peer.port(), c.path);
    TestConnection({&s});
    EXPECT_TRUE(s.Connectable) << c.name;
    EXPECT_EQ(s.Received, c.received) << c.name;
    EXPECT_EQ(s.Resolved, "127.0.0.1:" + std::to_string(peer.port())) << c.name;
    if (c.protocol == "HTTPS") {
      ASSERT_EQ(peer.Requests().size(), 1u);
      EXPECT_EQ(peer.Requests()[0], "GET /mft/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
  }
}

// A server that keeps quiet holds the probe for the read time-out.
TEST(TestConnectionTest, SilentServer) {
  TempDir dir;
  ProbeServerPeer peer(dir.path(), Plain("", true));
  ASSERT_TRUE(peer.ok()) << peer.error();
  Server s = Target("SSH", peer.port());
  TestConnection({&s});
  EXPECT_TRUE(s.Connectable);
  EXPECT_EQ(s.Received, "");
  EXPECT_EQ(s.Resolved, "127.0.0.1:" + std::to_string(peer.port()));
}

TEST(TestConnectionTest, UnreachableServers) {
  TempDir dir;
  ClosedPort closed_port;
  const int closed = closed_port.port();
  ProbeServerPeer plain(dir.path(), Plain("not tls\r\n"));
  ASSERT_TRUE(plain.ok()) << plain.error();

  Server refused = Target("SSH", closed);
  Server unresolvable = Target("", 22);
  unresolvable.Address = "host.invalid";
  Server no_handshake = Target("TLS", plain.port());
  Server http = Target("HTTP", plain.port(), "index.html");
  TestConnection({&refused, &unresolvable, &no_handshake, &http});

  EXPECT_FALSE(refused.Connectable);
  EXPECT_EQ(refused.Resolved, "127.0.0.1:" + std::to_string(closed));
  EXPECT_FALSE(unresolvable.Connectable);
  EXPECT_EQ(unresolvable.Resolved, "");
  // A failed TLS connection leaves every result empty.
  EXPECT_FALSE(no_handshake.Connectable);
  EXPECT_EQ(no_handshake.Received, "");
  EXPECT_EQ(no_handshake.Resolved, "");
  // "HTTP" is not probed at all.
  EXPECT_FALSE(http.Connectable);
  EXPECT_EQ(http.Received, "");
  EXPECT_EQ(http.Resolved, "");
  EXPECT_EQ(plain.Connections(), 1);
}

}  // namespace
}  // namespace qor::testing
