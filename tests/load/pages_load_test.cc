// The configurator of a running program under many browsers at once: manual
// sends (to a server that works and to one that is down) mixed with the
// transfer history page, while the job managers run the sends. The
// ThreadSanitizer run of scripts/test.sh builds the served program with
// the sanitizer, which ends it at the first data race: a race fails this
// test.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"
#include "support/web/qor_server.h"
#include "tmpl/template.h"

namespace qor::testing {
namespace {

constexpr int kClients = 8;
constexpr int kSendsPerClient = 6;

std::string FileName(int client, int k) { return 'f' + std::to_string(client) + "-" + std::to_string(k) + ".txt"; }

// A poll of the pages every tenth of a second is load enough beside the
// clients'.
bool WaitFor(const std::function<bool()>& cond) {
  return WaitUntil(cond, std::chrono::minutes(2), std::chrono::milliseconds(100));
}

TEST(PagesLoadTest, ManualSendsAndTransferPagesAtOnce) {
  TempDir peer_dir, app;
  SshdPeer sshd(peer_dir.path());
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  const KeyPair key = MakeKeyPair(peer_dir.path(), "client", "rsa", true, "");
  sshd.Authorize(key.public_line);
  const std::string remote = sshd.root() + "/in";
  std::filesystem::create_directories(remote);
  std::filesystem::create_directories(app.Join("out"));
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kSendsPerClient; ++k) WriteFile(app.Join("out/" + FileName(c, k)), FileName(c, k));
  }
  WriteFile(app.Join("authorized_keys"), "");

  // "UP" reaches the server; nothing listens for "DOWN". Neither is due,
  // so only the manual sends run.
  ClosedPort down;
  auto mailbox = [&](int port) {
    return "{\"address\": \"127.0.0.1\", \"port\": " + std::to_string(port) + ", \"user\": \"" + sshd.user() +
           "\", \"publickey_authentication\": true, \"sessions\": 2, \"connection_interval\": 1440, "
           "\"last_connection\": \"01/01/2099 00:00:00\", \"protocol\": \"SFTP\", "
           "\"send_folders\": [{\"local\": \"$Path/out\", \"remote\": \"" + remote + "\"}]}";
  };
  const std::string config = "{\n  \"language\": \"en-US\",\n  \"http_config_address\": \"127.0.0.1\",\n"
                             "  \"http_config_port\": @PORT@,\n  \"disable_autoupdate\": true,\n"
                             "  \"managers\": 4,\n  \"transfer_agents\": 6,\n"
                             "  \"private_key\": \"" + key.private_path + "\",\n"
                             "  \"authorized_keys\": \"$Path/authorized_keys\",\n"
                             "  \"mailboxes\": {\"UP\": " + mailbox(sshd.port()) + ", \"DOWN\": " + mailbox(down.port()) +
                             "}\n}\n";
  QorServer qor(app.path(), config);
  ASSERT_TRUE(qor.ok()) << qor.error();

  std::vector<std::vector<std::string>> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int k = 0; k < kSendsPerClient; ++k) {
        const std::string mailbox = k % 2 == 0 ? "UP" : "DOWN";
        const std::string name = FileName(c, k);
        HttpReply sent = Fetch(qor.port(), "GET",
                               "/send?mid=" + mailbox + "&fid=" + tmpl::QueryEscape("$Path/out") + "&rfid=" + tmpl::QueryEscape(remote) +
                                   "&op=send&id=" + tmpl::QueryEscape(name));
        // The send answers with the folder's page, which says it once.
        HttpReply shown = Fetch(qor.port(), "GET", sent.Header("location"));
        if (sent.status != 303 || shown.body.find("File {" + name + "} added to transfer queue.") == std::string::npos) {
          failures[c].push_back("send " + name + ": " + std::to_string(sent.status));
        }
        HttpReply page = Fetch(qor.port(), "GET", "/transfers");
        if (page.status != 200) failures[c].push_back("transfers page: " + std::to_string(page.status));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const auto& list : failures) {
    for (const std::string& f : list) ADD_FAILURE() << f;
  }

  // Every send to "UP" arrives; every send ends numbered, also those whose
  // server is down. (A program that ended, at a race, is not waited for.)
  EXPECT_TRUE(WaitFor([&] {
    if (!qor.Running()) return true;
    for (int c = 0; c < kClients; ++c) {
      for (int k = 0; k < kSendsPerClient; k += 2) {
        if (!Exists(remote + "/" + FileName(c, k))) return false;
      }
    }
    return true;
  })) << "not every send arrived";
  std::string page;
  EXPECT_TRUE(WaitFor([&] {
    if (!qor.Running()) return true;
    page = Fetch(qor.port(), "GET", "/transfers").body;
    return page.find(">0-0<") == std::string::npos && page.find("class=\"waiting\"") == std::string::npos &&
           page.find("class=\"running\"") == std::string::npos;
  })) << page;
  ASSERT_TRUE(qor.Running()) << qor.Log();
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kSendsPerClient; k += 2) EXPECT_TRUE(Exists(remote + "/" + FileName(c, k))) << c << "-" << k;
  }
  EXPECT_EQ(page.find(">0-0<"), std::string::npos) << page;
}

}  // namespace
}  // namespace qor::testing
