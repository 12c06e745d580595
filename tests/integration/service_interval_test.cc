// The service at scale: many mailboxes that poll a server, each at its own
// interval, however many there are.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::ChildProcess;
using testing::Exists;
using testing::FreePort;
using testing::ReadFile;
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
  const int closed_port = FreePort();
  fs::create_directories(app.Join("in"));
  json mailboxes = json::object();
  auto name = [](int i) { return "M" + std::to_string(1000 + i); };
  for (int i = 0; i < kMailboxes; ++i) {
    mailboxes[name(i)] = {
        {"address", "127.0.0.1"},
        {"port", closed_port},
        {"user", "u"},
        {"password_authentication", true},
        {"connection_interval", 1},
        {"sessions", 1},
        {"protocol", "SFTP"},
        {"receive_folders", {{{"local", "$Path/in"}, {"remote", "/out"}}}},
    };
  }
  const json config = {
      {"http_config_address", "127.0.0.1"},
      {"http_config_port", FreePort()},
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

}  // namespace
}  // namespace qor
