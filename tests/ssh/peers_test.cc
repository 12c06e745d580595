// The test peers' ports: a port kept closed refuses connections and stays
// the test's; a peer whose port another program takes before the peer
// binds it is started again on another port, never taken for the program
// that listens there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor::testing {
namespace {

// A socket bound to 127.0.0.1:port as servers bind theirs (SO_REUSEADDR),
// listening when listen is set; -1 with errno when the bind failed.
int ServerSocket(int port, bool listen) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 1) != 0)) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

TEST(ClosedPortTest, RefusesConnectionsAndNoServerCanTakeIt) {
  ClosedPort closed;
  ASSERT_GT(closed.port(), 0);
  EXPECT_EQ(ConnectToLoopback(closed.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(ServerSocket(closed.port(), false), -1);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(PeerLaunchTest, APortTakenBeforeThePeerBindsItGoesToAnotherAttempt) {
  TempDir dir;
  int taken_port = 0, taken_fd = -1, attempts = 0;
  ServerProcess server(dir.path(), "listener", [&](int port) {
    // The first port goes to another program between its choice and the
    // peer's bind.
    if (++attempts == 1) {
      taken_port = port;
      taken_fd = ServerSocket(port, true);
    }
    return std::vector<std::string>{
        "/usr/bin/python3", "-c",
        "import socket, sys, time\n"
        "s = socket.socket()\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
        "s.listen()\n"
        "time.sleep(600)\n",
        std::to_string(port)};
  });
  ASSERT_GE(taken_fd, 0);
  close(taken_fd);
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(server.port(), taken_port);
  EXPECT_TRUE(ListensOn(server.pid(), server.port()));
}

}  // namespace
}  // namespace qor::testing
