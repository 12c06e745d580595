// A new installation moves files: the built qor in an empty application
// folder (no configuration, no key, no host keys), set up only through its
// own commands and pages, against real SFTP servers and the portal fixture.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::Exists;
using testing::MakeTestCertificates;
using testing::PortalPeer;
using testing::ReadFile;
using testing::RunQorWithEnv;
using testing::RunResult;
using testing::ServerProcess;
using testing::TempDir;
using testing::TestCertificates;
using testing::WaitUntil;
using testing::WriteFile;

namespace fs = std::filesystem;

std::string Logs(const TempDir& app) {
  std::string all;
  if (!Exists(app.Join("Logs"))) return all;
  for (const auto& e : fs::directory_iterator(app.Join("Logs"))) all += ReadFile(e.path());
  return all;
}

// The bank's hosts of a test: host 1 given, the others addresses of the
// test's own (silent, e.g. "127.21.9.") where nothing listens.
std::string BankHosts(const std::string& host1, const std::string& silent) {
  return "QOR_BANK_HOSTS=" + host1 + "," + silent + "2," + silent + "3," + silent + "4," + silent + "5";
}

// The README's example: a mailbox with password login, a send and a receive
// folder, one run. The update check's folder look-up lists this server too.
TEST(FirstRunTest, ReadmeMailboxMovesFilesWithoutAnyKeyFile) {
  TempDir peers, app;
  AsyncsshPeer sftp(peers.path(), AsyncsshMode::kSftp, "acme", "secret");
  ASSERT_TRUE(sftp.ok()) << sftp.error();
  for (const char* folder : {"/upload", "/download"}) fs::create_directories(sftp.root() + folder);
  WriteFile(sftp.root() + "/download/statement.txt", "balance\n");
  const std::vector<std::string> env = {BankHosts("127.21.9.1", "127.21.9.")};
  auto qor = [&](const std::vector<std::string>& args) { return RunQorWithEnv(app.path(), env, args); };

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"mailbox", "-name", "BANK", "-address", "127.0.0.1", "-port", std::to_string(sftp.port()), "-user",
            "acme", "-pwd", "secret", "-pwdauth", "-interval", "10"},
           {"sendfolder", "-mailbox", "BANK", "-local", "$Path/out", "-remote", "/upload", "-backup", "$Path/sent"},
           {"receivefolder", "-mailbox", "BANK", "-local", "$Path/in", "-remote", "/download"},
       }) {
    RunResult r = qor(args);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out;
  }
  fs::create_directories(app.Join("out"));
  WriteFile(app.Join("out/order.txt"), "order\n");

  RunResult r = qor({"start"});
  const std::string logs = Logs(app);
  ASSERT_EQ(r.status, 0) << r.out << logs;
  EXPECT_EQ(ReadFile(app.Join("in/statement.txt")), "balance\n");
  EXPECT_EQ(ReadFile(sftp.root() + "/upload/order.txt"), "order\n");
  EXPECT_EQ(ReadFile(app.Join("sent/order.txt")), "order\n");
  EXPECT_FALSE(Exists(app.Join("out/order.txt")));
  EXPECT_EQ(logs.find("\tError\t"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Unable check new folders"), std::string::npos) << logs;
  EXPECT_NE(logs.find("\tInfo\tAuthorized keys file {" + app.Join("sample/authorizedkeys.txt") + "} not found"),
            std::string::npos)
      << logs;

  // Pinning the server's key as the README says: the warning names it; with
  // the check on and no line for it the run is refused and names it again;
  // with the line it passes. Dry runs, which run at once.
  const std::string key = sftp.HostKey();
  // Once, by whichever job met the server first.
  const std::string unchecked = "] [BANK] Host key validation is off: the server public key {" + key + "} was not checked";
  EXPECT_NE(logs.find(unchecked), std::string::npos) << logs;
  EXPECT_EQ(logs.find(unchecked), logs.rfind(unchecked)) << logs;
  ASSERT_EQ(qor({"mailbox", "-name", "BANK", "-secure"}).status, 0);
  r = qor({"start", "-test"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(Logs(app).find("] [BANK] Server public key {" + key + "}"), std::string::npos) << Logs(app);
  WriteFile(app.Join("known_hosts.txt"), "127.0.0.1:" + std::to_string(sftp.port()) + " " + key + "\n");
  ASSERT_EQ(qor({"config", "-authorized", "$Path/known_hosts.txt"}).status, 0);
  r = qor({"start", "-test"});
  EXPECT_EQ(r.status, 0) << r.out << Logs(app);
}

// The bank's portal and, on the same host, the SFTP account that holds the
// folders the portal names.
class BankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  }
  void StartBank(const std::string& host, const std::string& silent) {
    certs_ = MakeTestCertificates(certs_dir_.path(), "IP:" + host);
    portal_ = std::make_unique<PortalPeer>(peers_.path(), host, certs_, "abc", "pw");
    ASSERT_TRUE(portal_->ok()) << portal_->error();
    portal_->SetFolders({"/abc/REMESSA", "/abc/RETORNO"});
    sftp_ = std::make_unique<AsyncsshPeer>(peers_.path(), host, 22, "abc", "pw");
    ASSERT_TRUE(sftp_->ok()) << sftp_->error();
    for (const char* folder : {"/REMESSA", "/RETORNO"}) fs::create_directories(sftp_->root() + folder);
    WriteFile(sftp_->root() + "/RETORNO/ret.txt", "from the bank\n");
    env_ = {BankHosts(host, silent), "SSL_CERT_FILE=" + certs_.ca_cert};
  }

  RunResult Qor(const std::vector<std::string>& args) { return RunQorWithEnv(app_.path(), env_, args); }

  // The local folder of the mailbox's first send or receive folder.
  std::string LocalFolder(const std::string& mailbox, const char* kind) {
    json config = json::parse(ReadFile(app_.Join("config.json")));
    std::string local = config["mailboxes"][mailbox][kind][0]["local"];
    EXPECT_EQ(local.rfind("$Path/", 0), 0u) << local;
    return app_.Join(local.substr(6));
  }

  TempDir peers_, certs_dir_, app_;
  TestCertificates certs_;
  std::unique_ptr<PortalPeer> portal_;
  std::unique_ptr<AsyncsshPeer> sftp_;
  std::vector<std::string> env_;
};

TEST_F(BankTest, AutoconfigThenStartMovesAFileEachWay) {
  ASSERT_NO_FATAL_FAILURE(StartBank("127.21.2.1", "127.21.10."));
  RunResult r = Qor({"autoconfig", "-user", "abc", "-pwd", "pw"});
  ASSERT_EQ(r.status, 0) << r.out << Logs(app_);
  WriteFile(LocalFolder("ABC", "send_folders") + "/rem.txt", "for the bank\n");

  r = Qor({"start"});
  const std::string logs = Logs(app_);
  ASSERT_EQ(r.status, 0) << r.out << logs;
  EXPECT_EQ(ReadFile(sftp_->root() + "/REMESSA/rem.txt"), "for the bank\n");
  EXPECT_EQ(ReadFile(LocalFolder("ABC", "receive_folders") + "/ret.txt"), "from the bank\n");
  EXPECT_EQ(logs.find("\tError\t"), std::string::npos) << logs;
}

// Service mode: the first-execution page refuses a wrong password, then
// takes the right one; the mailbox that the first attempt made runs without
// a restart.
TEST_F(BankTest, ServiceRunsTheMailboxOfARetriedSetUp) {
  ASSERT_NO_FATAL_FAILURE(StartBank("127.21.2.2", "127.21.11."));
  // The configurator's templates lie next to the program, as the build lays
  // them.
  fs::copy(std::string(QOR_SOURCE_DIR) + "/root", app_.Join("root"), fs::copy_options::recursive);

  // The configurator lets in only the holder of its access token.
  const std::string token = "first-run-test-token";
  ServerProcess service(peers_.path(), "service", [&](int port) {
    RunResult r = Qor({"config", "-configaddress", "127.0.0.1", "-configport", std::to_string(port)});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env_.begin(), env_.end());
    argv.push_back("QOR_CONFIGURATOR_TOKEN=" + token);
    argv.insert(argv.end(), {app_.Join("qor"), "start", "-daemon"});
    return argv;
  });
  ASSERT_TRUE(service.ok()) << service.error();
  const int port = service.port();

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  client.set_default_headers({{"Cookie", "qor_token=" + token}});
  auto refused = client.Post("/firstexecution", "user=abc&password=wrong", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 200);
  EXPECT_NE(refused->body.find("o portal do banco recusou o usuário ou a senha"), std::string::npos) << refused->body;

  auto accepted = client.Post("/firstexecution", "user=abc&password=pw", "application/x-www-form-urlencoded");
  ASSERT_TRUE(accepted) << httplib::to_string(accepted.error());
  EXPECT_EQ(accepted->status, 303) << accepted->body;

  const std::string received = LocalFolder("ABC", "receive_folders") + "/ret.txt";
  EXPECT_TRUE(WaitUntil([&] { return Exists(received); })) << ReadFile(peers_.Join("service.log")) << Logs(app_);
  EXPECT_TRUE(service.Running());
  service.Stop();
  EXPECT_EQ(ReadFile(received), "from the bank\n");
}

}  // namespace
}  // namespace qor
