// createkey and autoconfig run as the built program, against the HTTPS
// portal fixture where they talk to the bank.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypt.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::Exists;
using testing::NamesIn;
using testing::MakeTestCertificates;
using testing::PortalPeer;
using testing::PortalRequest;
using testing::ReadFile;
using testing::RunQor;
using testing::RunQorWithEnv;
using testing::RunResult;
using testing::TempDir;
using testing::TestCertificates;
using testing::WriteFile;

// Every autoconfig run in these tests prints this warning first.
const char kWarning[] =
    "Warning ! This process will configure your mailbox with your credentials and create a SSH key, "
    "which will be encrypted with your mailbox password.\n";
// Asked only when the configuration already has mailboxes. A run with no config.json goes straight
// to "Working...".
const char kQuestion[] = "Your client is already configured, are you sure you want to continue ? (y/n)\n";

// Five bank hosts, and only the first is the test portal.
std::string BankHosts(const std::string& host1) {
  return "QOR_BANK_HOSTS=" + host1 + ",h2.test,h3.test,h4.test,h5.test";
}

// On failure the error is recorded and an empty string is returned, so the test's own comparison
// still runs and fails.
std::string Decrypted(const std::string& stored) {
  auto clear = Decrypt(stored, MachineKey());
  EXPECT_TRUE(clear.ok()) << clear.message();
  return clear.ok() ? clear.value() : "";
}

// The mailbox password is kept encrypted under MachineKey, the same form the commands read back.
json Mailbox(const std::string& address) {
  return {{"address", address}, {"port", 22}, {"user", "u"},
          {"password", Encrypt("pw", MachineKey()).value()}, {"protocol", "SFTP"}};
}

// A portal on address:443 with a certificate for it, and the environment
// that makes qor trust it and take it for bank host 1.
struct Portal {
  // certs_dir and peer_dir are declared before certs and peer, so they are built first and their
  // paths are ready for these initializers. The certificate is issued for the IP address, and
  // SSL_CERT_FILE points qor at the test CA that signed it.
  explicit Portal(const std::string& address, const std::string& user = "u", const std::string& password = "pw")
      : certs(MakeTestCertificates(certs_dir.path(), "IP:" + address)),
        peer(peer_dir.path(), address, certs, user, password),
        env{BankHosts(address), "SSL_CERT_FILE=" + certs.ca_cert} {}
  TempDir certs_dir, peer_dir;
  TestCertificates certs;
  PortalPeer peer;
  std::vector<std::string> env;
};

TEST(CreateKeyTest, Refusals) {
  TempDir app;
  struct Case {
    std::vector<std::string> args;
    std::string out;  // the whole output, or its beginning when it ends in ": "
  };
  // Algorithm names are matched case-sensitively and only against the three listed sizes. A -d
  // folder that does not exist fails when the key file is written.
  const Case cases[] = {
      {{"-a", "RSA-2048"}, "Invalid algorithm (valid: rsa-1024, rsa-2048 or rsa-4096)\n"},
      {{"-a", "rsa-3072"}, "Invalid algorithm (valid: rsa-1024, rsa-2048 or rsa-4096)\n"},
      {{"-use", "-d", app.Join("missing")}, "Unable to write key file. Error: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"createkey"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunQor(app.path(), args);
    EXPECT_EQ(r.status, 1);
    // An expected text ending in ": " is only a prefix, because the system error that follows it
    // varies.
    if (c.out.back() == ' ') {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(Exists(app.Join("config.json")));
  }
  EXPECT_TRUE(NamesIn(app.Join("Keys")).empty());
}

TEST(CreateKeyTest, WithoutOptionsWritesAPairAndSavesNothing) {
  TempDir app;
  RunResult r = RunQor(app.path(), {"createkey"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto files = NamesIn(app.Join("Keys"));
  ASSERT_EQ(files.size(), 2u);
  // Both files share one name stem. "-key" sorts before "-pub", so after sorting files[0] is the
  // private key and files[1] the public one.
  const std::string stamp = files[0].substr(0, files[0].find("-rsa-2048-key.txt"));
  EXPECT_EQ(files[0], stamp + "-rsa-2048-key.txt");
  EXPECT_EQ(files[1], stamp + "-rsa-2048-pub.txt");
  EXPECT_EQ(r.out, "Key generated successfully.\nPrivate Key file: " + app.Join("Keys/" + files[0]) +
                       "\nPublic Key file : " + app.Join("Keys/" + files[1]) + "\n");
  EXPECT_FALSE(Exists(app.Join("config.json")));
}

TEST(CreateKeyTest, UseConfiguresTheKeyAndImportsOncePerBankAddress) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  Portal portal("127.12.2.1");
  ASSERT_TRUE(portal.peer.ok()) << portal.peer.error();
  TempDir app;
  // A and B share one bank address and get a single import between them. C is not on a bank host,
  // so it is neither contacted nor named in the output.
  json config = {{"first_execution", true},
                 {"mailboxes",
                  {{"A", Mailbox("127.12.2.1")}, {"B", Mailbox("127.12.2.1")}, {"C", Mailbox("127.0.0.1")}}}};
  WriteFile(app.Join("config.json"), config.dump());

  RunResult r = RunQorWithEnv(app.path(), portal.env, {"createkey", "-use", "-p", "secret"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto files = NamesIn(app.Join("Keys"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(r.out.find("SSH public key imported successfully at {127.12.2.1}.\n"
                       "Private Key configured successfully.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("127.0.0.1"), std::string::npos) << r.out;

  json saved = json::parse(ReadFile(app.Join("config.json")));
  // The key path is stored with "$Path" in place of the app folder, and first_execution is removed
  // once a key is configured.
  EXPECT_EQ(saved["private_key"], "$Path/Keys/" + files[0]);
  EXPECT_EQ(Decrypted(saved["private_key_password"]), "secret");
  EXPECT_FALSE(saved.contains("first_execution"));
  auto requests = portal.peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].xml.at("op"), "importssh");
  EXPECT_EQ(requests[0].xml.at("key"), ReadFile(app.Join("Keys/" + files[1])));

  // A refused import ends with status 1: the configured key and its
  // password stay as they were, and the new pair stays in the keys folder.
  const std::string before = ReadFile(app.Join("config.json"));
  const std::string empty;
  // The portal now answers the import with 500 and an empty body.
  portal.peer.SetReply("importssh", 500, &empty);
  r = RunQorWithEnv(app.path(), portal.env, {"createkey", "-use"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Unable to import SSH public key at {127.12.2.1}. Error: the portal answered 500 Internal Server Error\n"
                       "The configured private key was not changed; the new key pair stays in {" +
                       app.Join("Keys") + "}.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("configured successfully"), std::string::npos) << r.out;
  // The configuration stays byte for byte as it was, while the refused pair brings the keys folder
  // to 4 files.
  EXPECT_EQ(ReadFile(app.Join("config.json")), before);
  EXPECT_EQ(NamesIn(app.Join("Keys")).size(), 4u);

  // Without a passphrase the stored password is empty.
  const std::string ok = "ok";
  portal.peer.SetReply("importssh", 200, &ok);
  r = RunQorWithEnv(app.path(), portal.env, {"createkey", "-use"});
  ASSERT_EQ(r.status, 0) << r.out;
  saved = json::parse(ReadFile(app.Join("config.json")));
  // After a third pair the folder holds 6 names, and index 4 is the private file of the last pair
  // in sorted order.
  EXPECT_EQ(saved["private_key"], "$Path/Keys/" + NamesIn(app.Join("Keys"))[4]);
  EXPECT_FALSE(saved.contains("private_key_password"));
}

// A configured client: the question is asked.
const char kConfigured[] = R"({"mailboxes": {"X": {"address": "127.0.0.1", "port": 22}}})";

TEST(AutoConfigTest, Answers) {
  struct Case {
    const char* input;
    const char* end;  // what follows the question
  };
  // Answers are trimmed and matched without regard to case, in English or Portuguese. A "y" with
  // no line end still counts.
  const Case cases[] = {
      // Accepted answers go on (and here fail for want of a user).
      {"s\n", "Working...\nConfiguration failed. Error: user not provided\n"},
      {"sim\n", "Working...\nConfiguration failed. Error: user not provided\n"},
      {" Yes \n", "Working...\nConfiguration failed. Error: user not provided\n"},
      {"y", "Working...\nConfiguration failed. Error: user not provided\n"},
      {"n\n", "Configuration cancelled\n"},
      {"\n", "No answer entered\n"},
      {"y es\n", "Answer with one word: y or n\n"},
      {"", "No answer entered: the input ended\n"},  // no input at all
  };
  // Each case starts from a fresh app folder that already has mailboxes, so the question is always
  // asked and the file must stay unchanged.
  for (const Case& c : cases) {
    TempDir app;
    WriteFile(app.Join("config.json"), kConfigured);
    RunResult r = RunQor(app.path(), {"autoconfig"}, c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.out, std::string(kWarning) + kQuestion + c.end) << c.input;
    EXPECT_EQ(ReadFile(app.Join("config.json")), kConfigured);
  }
}

TEST(AutoConfigTest, EmptyPasswordIsRefused) {
  TempDir app;
  // Without config.json no question is asked, and a missing -pwd stops the run before any key or
  // configuration is written.
  RunResult r = RunQor(app.path(), {"autoconfig", "-user", "acme"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kWarning) +
                       "Working...\nConfiguration failed. Error: the password was not entered (-pwd)\n");
  EXPECT_FALSE(Exists(app.Join("config.json")));
  EXPECT_TRUE(NamesIn(app.Join("Keys")).empty());
}

TEST(AutoConfigTest, FreshInstallationEndToEnd) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  Portal portal("127.12.2.2", "acme", "s3cr<t");
  ASSERT_TRUE(portal.peer.ok()) << portal.peer.error();
  // The portal reports the user's remote folders under "/acme". The command saves them without
  // that prefix and makes a local folder under the upper-cased mailbox name.
  portal.peer.SetFolders({"/acme/ENVIO", "/acme/RETORNO"});
  TempDir app;

  RunResult r = RunQorWithEnv(app.path(), portal.env, {"autoconfig", "-user", "acme", "-pwd", "s3cr<t"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, std::string(kWarning) + "Working...\nConfiguration completed sucessfully.\n");

  json saved = json::parse(ReadFile(app.Join("config.json")));
  EXPECT_FALSE(saved.contains("first_execution"));
  const json& mb = saved["mailboxes"]["ACME"];
  EXPECT_EQ(mb["address"], "127.12.2.2");
  EXPECT_EQ(mb["port"], 22);
  EXPECT_EQ(mb["user"], "acme");
  EXPECT_EQ(Decrypted(mb["password"]), "s3cr<t");
  EXPECT_EQ(mb["send_folders"][0]["remote"], "/ENVIO");
  EXPECT_EQ(mb["send_folders"][0]["local"], "$Path/ACME/ENVIO");
  EXPECT_EQ(mb["receive_folders"][0]["remote"], "/RETORNO");
  EXPECT_TRUE(std::filesystem::is_directory(app.Join("ACME/ENVIO")));

  auto files = NamesIn(app.Join("Keys"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(saved["private_key"], "$Path/Keys/" + files[0]);
  // The private key's passphrase is the mailbox password, kept encrypted in the configuration.
  EXPECT_EQ(Decrypted(saved["private_key_password"]), "s3cr<t");
  struct stat st;
  ASSERT_EQ(stat(app.Join("Keys/" + files[0]).c_str(), &st), 0);
  // The private key file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto requests = portal.peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request is the import of the new public key, whose text is sent exactly as written
  // to the file.
  EXPECT_EQ(requests[1].xml.at("op"), "importssh");
  EXPECT_EQ(requests[1].xml.at("key"), ReadFile(app.Join("Keys/" + files[1])));
}

// A key that no server took would lock the mailboxes' key login out: the
// configured key stays, and the output says so and where the new pair is.
TEST(AutoConfigTest, WithoutAnImportTheConfiguredKeyStays) {
  TempDir app;
  const std::string stored_passphrase = Encrypt("old", MachineKey()).value();
  json config = {{"private_key", "$Path/mine.txt"},
                 {"private_key_password", stored_passphrase},
                 {"mailboxes", {{"X", Mailbox("127.0.0.1")}}}};
  WriteFile(app.Join("config.json"), config.dump(2));

  // With no reachable portal no import succeeds. The new pair is still written, and the "y" answer
  // gets past the question raised by the existing mailbox.
  RunResult r = RunQor(app.path(), {"autoconfig", "-user", "u", "-pwd", "pw"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.out;
  auto files = NamesIn(app.Join("Keys"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(r.out, std::string(kWarning) + kQuestion +
                       "Working...\nThe configured private key stays: no mailbox on the bank's servers took the new "
                       "key. The new key pair is {" + app.Join("Keys/" + files[0]) + "} and {" +
                       app.Join("Keys/" + files[1]) + "}.\nConfiguration completed sucessfully.\n");
  json saved = json::parse(ReadFile(app.Join("config.json")));
  EXPECT_EQ(saved["private_key"], "$Path/mine.txt");
  EXPECT_EQ(saved["private_key_password"], stored_passphrase);
}

TEST(AutoConfigTest, UntrustedPortalLeavesTheConfigurationAsItWas) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  Portal portal("127.12.2.3");
  ASSERT_TRUE(portal.peer.ok()) << portal.peer.error();
  TempDir app;
  const std::string config = R"({"first_execution": true, "language": "en-US"})";
  WriteFile(app.Join("config.json"), config);
  // The bank hosts but not the test CA.
  RunResult r = RunQorWithEnv(app.path(), {BankHosts("127.12.2.3")}, {"autoconfig", "-user", "u", "-pwd", "pw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kWarning) +
                       "Working...\nConfiguration failed. Error: Post \"https://127.12.2.3/qor\": "
                       "tls: certificate verify failed: unable to get local issuer certificate\n");
  // The failed connection changes nothing on disk, and no request reaches the portal.
  EXPECT_EQ(ReadFile(app.Join("config.json")), config);
  EXPECT_TRUE(portal.peer.Requests().empty());
}

}  // namespace
}  // namespace qor
