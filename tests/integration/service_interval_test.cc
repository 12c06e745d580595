// The service at scale: many mailboxes that poll a server, each at its own
// interval, however many there are and whatever a few servers do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/crypt.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::ChildProcess;
using testing::ClosedPort;
using testing::Exists;
using testing::ReadFile;
using testing::ServerProcess;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

namespace fs = std::filesystem;

// 150 mailboxes at an interval of one minute against a port where nothing
// listens (each poll ends at once, refused): within 200 s every mailbox
// polls at least three times (at the start, after one and after two
// minutes), with the default number of managers.
TEST(ServiceIntervalTest, EveryMailboxKeepsItsInterval) {
  TempDir app;
  constexpr int kMailboxes = 150;
  ClosedPort closed;
  fs::create_directories(app.Join("in"));
  json mailboxes = json::object();
  auto name = [](int i) { return 'M' + std::to_string(1000 + i); };
  for (int i = 0; i < kMailboxes; ++i) {
    mailboxes[name(i)] = {
        {"address", "127.0.0.1"},
        {"port", closed.port()},
        {"user", "u"},
        {"password_authentication", true},
        {"connection_interval", 1},
        {"sessions", 1},
        {"protocol", "SFTP"},
        {"receive_folders", {{{"local", "$Path/in"}, {"remote", "/out"}}}},
    };
  }
  // Without its templates in the folder the configurator does not start
  // beside the service.
  const json config = {
      {"disable_autoupdate", true},
      {"mailboxes", mailboxes},
  };
  WriteFile(app.Join("config.json"), config.dump(2));
  ASSERT_EQ(symlink(QOR_BINARY, app.Join("qor").c_str()), 0);

  // The polls of the mailbox that polled least so far: one log line
  // "[<process number>] [<mailbox>] Starting tcp connection to {...}" each.
  auto fewest_polls = [&] {
    std::string logs;
    if (Exists(app.Join("Logs"))) {
      for (const auto& e : fs::directory_iterator(app.Join("Logs"))) logs += ReadFile(e.path());
    }
    int fewest = -1;
    for (int i = 0; i < kMailboxes; ++i) {
      const std::string line = "] [" + name(i) + "] Starting tcp connection to {";
      int n = 0;
      for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
      if (fewest < 0 || n < fewest) fewest = n;
    }
    return fewest;
  };
  ChildProcess service;
  ASSERT_TRUE(service.Start({app.Join("qor"), "start", "-daemon"}, app.Join("service.out")));
  const bool kept = WaitUntil([&] { return fewest_polls() >= 3; }, std::chrono::seconds(200),
                              std::chrono::seconds(1));
  EXPECT_TRUE(service.Running());
  service.Stop();
  EXPECT_TRUE(kept) << "a mailbox polled only " << fewest_polls() << " times in 200 s\n"
                    << ReadFile(app.Join("service.out")).substr(0, 4000);
}

// Every log line so far of the application folder app.
std::string Logs(const TempDir& app) {
  std::string logs;
  if (Exists(app.Join("Logs"))) {
    for (const auto& e : fs::directory_iterator(app.Join("Logs"))) logs += ReadFile(e.path());
  }
  return logs;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

json PasswordMailbox(int port, int interval) {
  return {
      {"address", "127.0.0.1"},
      {"port", port},
      {"user", "bob"},
      {"password", *Encrypt("pw", MachineKey())},
      {"password_authentication", true},
      {"connection_interval", interval},
      {"sessions", 1},
      {"protocol", "SFTP"},
      {"receive_folders", {{{"local", "$Path/in"}, {"remote", "/in"}}}},
  };
}

// Mailboxes on a server that accepts and never answers hold their own jobs
// (each for the 50 s handshake time-out), not the managers: with 2
// managers and the 4 silent mailboxes queued first, each other mailbox
// (without an interval: it runs as often as it can) runs again and again
// before the first silent one gives up.
TEST(ServiceIntervalTest, SilentServersLeaveTheOthersOnTheirInterval) {
  TempDir app, peers;
  AsyncsshPeer silent(peers.path(), AsyncsshMode::kSilent);
  ASSERT_TRUE(silent.ok()) << silent.error();
  ClosedPort closed;
  fs::create_directories(app.Join("in"));
  json mailboxes = json::object();
  for (int i = 0; i < 4; ++i) {
    mailboxes['A' + std::to_string(i)] = PasswordMailbox(silent.port(), 1);
    mailboxes['M' + std::to_string(i)] = PasswordMailbox(closed.port(), 0);
  }
  // Without its templates in the folder the configurator does not start
  // beside the service.
  const json config = {
      {"managers", 2},
      {"disable_autoupdate", true},
      {"mailboxes", mailboxes},
  };
  WriteFile(app.Join("config.json"), config.dump(2));
  ASSERT_EQ(symlink(QOR_BINARY, app.Join("qor").c_str()), 0);

  auto fewest_polls = [&](const std::string& logs) {
    int fewest = -1;
    for (int i = 0; i < 4; ++i) {
      const int n = Count(logs, "] [M" + std::to_string(i) + "] Starting tcp connection to {");
      if (fewest < 0 || n < fewest) fewest = n;
    }
    return fewest;
  };
  auto silent_failed = [](const std::string& logs) {
    for (int i = 0; i < 4; ++i) {
      if (logs.find("] [A" + std::to_string(i) + "] SSH negotiation failed") != std::string::npos) return true;
    }
    return false;
  };
  ChildProcess service;
  ASSERT_TRUE(service.Start({app.Join("qor"), "start", "-daemon"}, app.Join("service.out")));
  std::string logs;
  WaitUntil([&] {
    logs = Logs(app);
    return fewest_polls(logs) >= 3 || silent_failed(logs);
  }, std::chrono::seconds(120), std::chrono::milliseconds(200));
  service.Stop();
  // Each silent mailbox was connecting meanwhile.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(logs.find("] [A" + std::to_string(i) + "] Starting tcp connection to {"), std::string::npos) << logs;
  }
  EXPECT_GE(fewest_polls(logs), 3) << logs.substr(0, 6000);
  EXPECT_FALSE(silent_failed(logs)) << logs.substr(0, 6000);
}

// A server that sends its listings one entry a second holds neither the
// configurator nor another mailbox while the daily look-up for new folders
// lists it, in the service and with qor alone.
TEST(ServiceIntervalTest, ADrippingServerHoldsNeitherTheConfiguratorNorOtherMailboxes) {
  TempDir app, peers;
  AsyncsshPeer drip(peers.path(), AsyncsshMode::kDrip, "bob", "pw");
  ASSERT_TRUE(drip.ok()) << drip.error();
  fs::create_directories(drip.root() + "/in");
  fs::create_directories(app.Join("in"));
  ClosedPort closed;
  const json config = {
      {"http_config_address", "127.0.0.1"},
      {"mailboxes", {{"DRIP", PasswordMailbox(drip.port(), 1)}, {"M", PasswordMailbox(closed.port(), 0)}}},
  };
  WriteFile(app.Join("config.json"), config.dump(2));
  ASSERT_EQ(symlink(QOR_BINARY, app.Join("qor").c_str()), 0);
  fs::copy(std::string(QOR_SOURCE_DIR) + "/root", app.Join("root"), fs::copy_options::recursive);
  const std::string looking = "Info\tLooking for new folders of mailbox {DRIP}...";
  // The configurator's port goes into the configuration the folder holds.
  auto set_port = [&](int port) {
    json saved = json::parse(ReadFile(app.Join("config.json")));
    saved["http_config_port"] = port;
    WriteFile(app.Join("config.json"), saved.dump(2));
  };

  ServerProcess service(app.path(), "service", [&](int port) {
    fs::remove_all(app.Join("Logs"));  // of an attempt whose port was taken
    set_port(port);
    return std::vector<std::string>{app.Join("qor"), "start", "-daemon"};
  });
  ASSERT_TRUE(service.ok()) << service.error();
  const bool served = WaitUntil([&] {
    return Exists(app.Join("configurator.url")) && Count(Logs(app), "] [M] Starting tcp connection to {") >= 3;
  }, std::chrono::seconds(60), std::chrono::milliseconds(200));
  std::string logs = Logs(app);
  service.Stop();
  EXPECT_TRUE(served) << logs;
  EXPECT_EQ(Count(logs, looking), 1) << logs;
  // The look-up is still listing the server: the update check comes after it.
  EXPECT_EQ(Count(logs, "Checking for updates..."), 0) << logs;
  EXPECT_EQ(Count(logs, "Unable check new folders"), 0) << logs;

  fs::remove(app.Join("configurator.url"));
  ServerProcess configurator(app.path(), "configurator", [&](int port) {
    set_port(port);
    return std::vector<std::string>{app.Join("qor")};
  });
  ASSERT_TRUE(configurator.ok()) << configurator.error();
  const bool listening = WaitUntil([&] { return Exists(app.Join("configurator.url")); }, std::chrono::seconds(60),
                                   std::chrono::milliseconds(200));
  logs = Logs(app);
  configurator.Stop();
  EXPECT_TRUE(listening) << logs;
  EXPECT_EQ(Count(logs, looking), 2) << logs;
  EXPECT_EQ(Count(logs, "Checking for updates..."), 0) << logs;
}

}  // namespace
}  // namespace qor
