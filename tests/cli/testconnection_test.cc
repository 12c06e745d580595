/*
 * Runs the testconnection command as a child process through RunQor and RunQorWithEnv and checks
 * its exit status and log output. Lines turns raw output into comparable lines by dropping each
 * line's time stamp. One test checks argument validation. One probes local peers that send a
 * banner, send nothing or refuse the connection. One lets QOR_BANK_HOSTS supply the bank hosts and
 * checks the order and grouping of the resulting probes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::ProbeServerOptions;
using testing::ProbeServerPeer;
using testing::RunQor;
using testing::RunQorWithEnv;
using testing::RunResult;
using testing::TempDir;

// The log lines of a run without their time stamps.
std::vector<std::string> Lines(const std::string& out) {
  // Each line of out becomes one entry, and everything up to and including the first tab is
  // dropped. For example, "ts\tInfo\tx" becomes "Info\tx", so the level and its tab stay. A
  // trailing newline adds no empty entry, because the loop ends once from reaches out.size().
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    std::string line = out.substr(from, end - from);
    size_t tab = line.find('\t');
    lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    // When no newline is left, the rest of out is the last line, and from jumps to the end to stop
    // the loop.
    from = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

TEST(TestConnectionCommandTest, ValidatesTheSingleTarget) {
  TempDir app;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-port", "22"}, "Address not provided\n"},
      {{"-address", "example.com"}, "Port not provided\n"},
      {{"-address", "example.com", "-port", "65536"}, "Port {65536} is invalid (valid: 1 to 65535)\n"},
      {{"-address", "example.com", "-port", "-1"}, "Port {-1} is invalid (valid: 1 to 65535)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"testconnection"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunQor(app.path(), args);
    // Each invalid or missing argument must fail with status 1 and print exactly one message. Both
    // 65536 and -1 fall outside 1 to 65535.
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(TestConnectionCommandTest, ProbesOneEndpoint) {
  TempDir app, peers;
  ProbeServerOptions banner;
  banner.reply = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
  // This peer answers with an SSH banner. The expected Info line keeps only its first word,
  // "SSH-2.0-OpenSSH_9.2p1".
  ProbeServerPeer ssh(peers.path(), banner);
  ASSERT_TRUE(ssh.ok()) << ssh.error();
  TempDir quiet_dir;
  // Default options send no reply. The probe still counts as success (status 0), but it is logged
  // as a Warning.
  ProbeServerPeer quiet(quiet_dir.path(), ProbeServerOptions{});
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  const std::string p = std::to_string(ssh.port());
  const std::string q = std::to_string(quiet.port());
  testing::ClosedPort closed_port;
  const std::string closed = std::to_string(closed_port.port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{"-address", "127.0.0.1", "-port", p}, 0,
       "Info\t[0] {127.0.0.1:" + p + "} {resolved 127.0.0.1:" + p +
           "} connection estabilished sucessfully, server sent: {SSH-2.0-OpenSSH_9.2p1}"},
      {{"-address", "127.0.0.1", "-port", q}, 0,
       "Warning\t[0] {127.0.0.1:" + q + "} {resolved 127.0.0.1:" + q +
           "} connection estabilished sucessfully, no data was sent by server"},
      {{"-address", "127.0.0.1", "-port", closed}, 1,
       "Error\t[0] {127.0.0.1:" + closed + "} {resolved 127.0.0.1:" + closed + "} connection failed"},
      // A path without TLS is plain HTTP, which is not probed.
      {{"-address", "127.0.0.1", "-port", p, "-path", "/index.html"}, 1,
       "Error\t[0] {127.0.0.1:" + p + "} {resolved } connection failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"testconnection"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunQor(app.path(), args);
    EXPECT_EQ(r.status, c.status) << r.out;
    // Each run must print exactly one log line.
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{c.line});
  }
  // Only the first case connects to the banner peer. The -path case on the same port fails before
  // connecting, which is why its resolved address is empty.
  EXPECT_EQ(ssh.Connections(), 1);
}

// Without a target the bank's endpoints are probed by type; here none of
// them answers.
TEST(TestConnectionCommandTest, ProbesTheBankServersByType) {
  TempDir app;
  RunResult r = RunQorWithEnv(app.path(), {"QOR_BANK_HOSTS=127.15.7.1,127.15.7.2,127.15.7.3,127.15.7.4,127.15.7.5"},
                              {"testconnection", "-tls", "-path", "ignored"});
  EXPECT_EQ(r.status, 1);
  // Builds one expected failure line. The resolved address is filled in only for port 22 and left
  // empty for port 443.
  auto failed = [](int i, const std::string& host, int port) {
    const std::string target = host + ":" + std::to_string(port);
    return "Error\t[" + std::to_string(i) + "] {" + target + "} {resolved " + (port == 22 ? target : "") +
           "} connection failed";
  };
  // Hosts are grouped as Production (3rd and 1st), Homologation (4th and 2nd) and Development
  // (5th). Each host is probed on 22 and then 443, and the index restarts at 0 in each group.
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "Info\tTesting connections to Production servers...",
                              failed(0, "127.15.7.3", 22), failed(1, "127.15.7.3", 443),
                              failed(2, "127.15.7.1", 22), failed(3, "127.15.7.1", 443),
                              "Info\tTesting connections to Homologation servers...",
                              failed(0, "127.15.7.4", 22), failed(1, "127.15.7.4", 443),
                              failed(2, "127.15.7.2", 22), failed(3, "127.15.7.2", 443),
                              "Info\tTesting connections to Development servers...",
                              failed(0, "127.15.7.5", 22), failed(1, "127.15.7.5", 443),
                          }));
}

}  // namespace
}  // namespace qor
