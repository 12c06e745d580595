// The limits on open connections, on real sockets and a clock of the
// test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "web/connections.h"

namespace qor::web {
namespace {

using std::chrono::seconds;
using Clock = ConnectionRegistry::Clock;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// Both ends of a connection: the registry holds one, the test watches the
// other.
struct Ends {
  Connection* server = nullptr;
  int client = -1;
  ~Ends() {
    if (client >= 0) close(client);
  }
  // True when the registry cut its end.
  bool Cut() const {
    char c;
    return recv(client, &c, 1, MSG_DONTWAIT) == 0;
  }
};

// Adds a connection from address to registry at time now.
std::unique_ptr<Ends> Open(ConnectionRegistry& registry, const std::string& address, Clock::time_point now) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  auto ends = std::make_unique<Ends>();
  ends->client = fds[1];
  auto c = std::make_unique<Connection>();
  c->fd = fds[0];
  c->address = address;
  c->loopback = address.rfind("127.", 0) == 0;
  ends->server = registry.Add(std::move(c), now);
  return ends;
}

// The registry does not close the sockets it holds; the library does.
struct Registry : ConnectionRegistry {
  using ConnectionRegistry::ConnectionRegistry;
  std::vector<int> fds;
  ~Registry() {
    for (int fd : fds) close(fd);
  }
};

TEST(ConnectionRegistryTest, ANewConnectionCutsTheOldestThatWaits) {
  Registry registry(3, 100);
  std::vector<std::unique_ptr<Ends>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(Open(registry, "127.0.0.1", t0 + seconds(i)));
    registry.fds.push_back(open.back()->server->fd);
  }
  // The oldest one's page runs: it is held, so the next oldest goes.
  registry.Arrived(open[0]->server, true);
  open.push_back(Open(registry, "127.0.0.1", t0 + seconds(3)));
  registry.fds.push_back(open.back()->server->fd);
  EXPECT_FALSE(open[0]->Cut());
  EXPECT_TRUE(open[1]->Cut());
  EXPECT_FALSE(open[2]->Cut());
  EXPECT_FALSE(open[3]->Cut());
}

TEST(ConnectionRegistryTest, AConnectionIsNotCutWhileTheServerChecksWhoSentIt) {
  Registry registry(2, 100);
  auto checked = Open(registry, "127.0.0.1", t0);
  registry.Hold(checked->server, true);
  auto other = Open(registry, "127.0.0.1", t0 + seconds(1));
  auto newest = Open(registry, "127.0.0.1", t0 + seconds(2));
  registry.fds = {checked->server->fd, other->server->fd, newest->server->fd};
  // Neither a newer connection nor its request's deadline cuts it.
  EXPECT_TRUE(other->Cut());
  registry.CutOverdue(t0 + seconds(40), seconds(30));
  EXPECT_TRUE(newest->Cut());
  EXPECT_FALSE(checked->Cut());
  // Released, its request keeps the deadline it had.
  registry.Hold(checked->server, false);
  registry.CutOverdue(t0 + seconds(40), seconds(30));
  EXPECT_TRUE(checked->Cut());
}

TEST(ConnectionRegistryTest, ARemoteAddressHoldsOnlyItsShare) {
  Registry registry(100, 2);
  struct Case {
    const char* address;
    bool cut;
  } cases[] = {
      {"192.0.2.7", false}, {"192.0.2.7", false}, {"192.0.2.7", true},
      {"192.0.2.8", false},
      // Loopback peers share their addresses with every account: no limit.
      {"127.0.0.1", false}, {"127.0.0.1", false}, {"127.0.0.1", false},
  };
  std::vector<std::unique_ptr<Ends>> open;
  for (const Case& c : cases) {
    open.push_back(Open(registry, c.address, t0));
    registry.fds.push_back(open.back()->server->fd);
    EXPECT_EQ(open.back()->Cut(), c.cut) << c.address << " #" << open.size();
  }
  // Once one of them has gone, the address may connect again.
  registry.Remove(open[0]->server);
  open.push_back(Open(registry, "192.0.2.7", t0));
  registry.fds.push_back(open.back()->server->fd);
  EXPECT_FALSE(open.back()->Cut());
}

TEST(ConnectionRegistryTest, ARequestMustArriveInTime) {
  Registry registry(100, 100);
  auto slow = Open(registry, "127.0.0.1", t0), done = Open(registry, "127.0.0.1", t0);
  registry.fds = {slow->server->fd, done->server->fd};
  registry.CutOverdue(t0 + seconds(30), seconds(30));
  EXPECT_FALSE(slow->Cut());
  registry.Arrived(done->server, false);
  registry.CutOverdue(t0 + seconds(31), seconds(30));
  EXPECT_TRUE(slow->Cut());
  EXPECT_FALSE(done->Cut());
  // Answered: the next request has its own time from now.
  registry.Waiting(done->server, t0 + seconds(31));
  registry.CutOverdue(t0 + seconds(61), seconds(30));
  EXPECT_FALSE(done->Cut());
  registry.CutOverdue(t0 + seconds(62), seconds(30));
  EXPECT_TRUE(done->Cut());
}

}  // namespace
}  // namespace qor::web
