// Provisioning against a real HTTPS portal fixture (bank hosts) and a real
// SFTP server (other hosts), and the key import.
#include "portal/provisioning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/attacked_folders.h"
#include "support/portal_fixture.h"
#include "core/app.h"
#include "core/build_info.h"
#include "core/format.h"
#include "core/paths.h"
#include "crypto/crypt.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "portal/servers.h"
#include "ssh/session.h"

namespace qor {
namespace {

using testing::AsyncsshMode;
using testing::AsyncsshPeer;
using testing::Exists;
using testing::MakeKeyPair;
using testing::MakeTestCertificates;
using testing::PortalPeer;
using testing::PortalRequest;
using testing::ReadFile;
using testing::TempDir;
using testing::TestCertificates;
using testing::WriteFile;

using ProvisioningTest = testing::PortalTest;

TEST_F(ProvisioningTest, FoldersFromThePortal) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.0.1", "user", "pw");
  portal.SetFolders({
      "/user/REMESSA",         // a folder below it is returned: not a leaf
      "/user/REMESSA/2024",    // send, production
      "/other/ENVIO",          // not the user's
      "/userENVIO",            // not the user's either (no element boundary)
      "/user/Retorno/Teste",   // receive, test environment
      "/user/ERRO",            // receive, the error folder
      "/user/x/ERROS",         // receive, download alias
      "/user/UPLOAD_RETORNO",  // words of both kinds: send
      "/user/ENVIO",           // /user/ENVIO2 is no folder below it: both stay
      "/user/ENVIO2",
      "/user/DOWNLOAD",        // returned twice: one folder
      "/user/DOWNLOAD",
      "/user/../ENVIO3",       // unsafe paths count for nothing
      "/user/ENVIO/..",
      "/user/a\\RECEBER",
      "/user/Outros",          // no word
      "/user/ENVIAR/",         // trailing slash: empty last part
      "/user/ENVIO9",          // a folder below it is returned: not a leaf
      "/user/ENVIO9/",         // the same with a slash is no folder above ENVIO9/A
      "/user/ENVIO9/A",
      "/user/ENVIO8",          // the same with a slash is no folder below it: both stay
      "/user/ENVIO8/",
  });
  auto mb = NewMailbox("MB 1", "127.12.0.1", "user", "pw");

  auto result = AutoConfigureMailboxFolders(mb);
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.newSend, 9);
  EXPECT_EQ(result.newReceive, 4);

  struct Want {
    const char *alias, *local, *remote, *backup;
  };
  const Want send[] = {
      {"Upload 2024 (Prod)", "$Path/MB_1/REMESSA/2024", "/REMESSA/2024", "$Path/MB_1/Backup/REMESSA/2024"},
      {"Upload UPLOAD_RETORNO (Prod)", "$Path/MB_1/UPLOAD_RETORNO", "/UPLOAD_RETORNO",
       "$Path/MB_1/Backup/UPLOAD_RETORNO"},
      {"Upload ENVIO (Prod)", "$Path/MB_1/ENVIO", "/ENVIO", "$Path/MB_1/Backup/ENVIO"},
      {"Upload ENVIO2 (Prod)", "$Path/MB_1/ENVIO2", "/ENVIO2", "$Path/MB_1/Backup/ENVIO2"},
      {"Upload  (Prod)", "$Path/MB_1/ENVIAR", "/ENVIAR/", "$Path/MB_1/Backup/ENVIAR"},
      {"Upload  (Prod)", "$Path/MB_1/ENVIO9", "/ENVIO9/", "$Path/MB_1/Backup/ENVIO9"},
      {"Upload A (Prod)", "$Path/MB_1/ENVIO9/A", "/ENVIO9/A", "$Path/MB_1/Backup/ENVIO9/A"},
      {"Upload ENVIO8 (Prod)", "$Path/MB_1/ENVIO8", "/ENVIO8", "$Path/MB_1/Backup/ENVIO8"},
      {"Upload  (Prod)", "$Path/MB_1/ENVIO8", "/ENVIO8/", "$Path/MB_1/Backup/ENVIO8"},
  };
  const Want receive[] = {
      {"Download Teste (Test)", "$Path/MB_1/Retorno/Teste", "/Retorno/Teste", ""},
      {"Files with errors", "$Path/MB_1/ERRO", "/ERRO", ""},
      {"Download ERROS (Prod)", "$Path/MB_1/x/ERROS", "/x/ERROS", ""},
      {"Download DOWNLOAD (Prod)", "$Path/MB_1/DOWNLOAD", "/DOWNLOAD", ""},
  };
  ASSERT_EQ(mb->SendFolders.size(), std::size(send));
  for (size_t i = 0; i < std::size(send); ++i) {
    const SenderFolder& f = *mb->SendFolders[i];
    EXPECT_EQ(f.Alias, send[i].alias);
    EXPECT_EQ(f.Local, send[i].local);
    EXPECT_EQ(f.Remote, send[i].remote);
    EXPECT_EQ(f.Backup, send[i].backup);
    EXPECT_EQ(f.RemoveBackupAfter, 30);
    EXPECT_FALSE(f.Disabled || f.DisabledListing);
    EXPECT_TRUE(std::filesystem::is_directory(ExpandPath(f.Local))) << f.Local;
    EXPECT_TRUE(std::filesystem::is_directory(ExpandPath(f.Backup))) << f.Backup;
  }
  ASSERT_EQ(mb->ReceiveFolders.size(), std::size(receive));
  for (size_t i = 0; i < std::size(receive); ++i) {
    const ReceiveFolder& f = *mb->ReceiveFolders[i];
    EXPECT_EQ(f.Alias, receive[i].alias);
    EXPECT_EQ(f.Local, receive[i].local);
    EXPECT_EQ(f.Remote, receive[i].remote);
    EXPECT_EQ(f.EndLine, "");
    EXPECT_FALSE(f.RemoveAfterCopy || f.Disabled);
    EXPECT_TRUE(std::filesystem::is_directory(ExpandPath(f.Local))) << f.Local;
  }
  // Nothing was made outside the mailbox's folder.
  EXPECT_FALSE(Exists(app_.Join("ENVIO3")));
  EXPECT_FALSE(Exists(app_.Join("MB_1/ENVIO3")));
  // Saved.
  const std::string saved = ReadFile(configPath);
  EXPECT_NE(saved.find("\"remote\": \"/REMESSA/2024\""), std::string::npos) << saved;

  // The request the portal saw.
  auto requests = portal.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const PortalRequest& r = requests[0];
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.path, "/qor");
  EXPECT_EQ(r.content_type.rfind("multipart/form-data; boundary=", 0), 0u) << r.content_type;
  EXPECT_EQ(r.user, "user");
  EXPECT_EQ(r.password, "pw");
  EXPECT_EQ(r.data, "<qor><op>listfolder</op><version>" + appInfo.Version + "</version><plataform>" +
                        kBuildOS + "</plataform><user>user</user><password>pw</password></qor>");

  // A second run adds nothing and does not save.
  std::filesystem::remove(configPath);
  result = AutoConfigureMailboxFolders(mb);
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.newSend + result.newReceive, 0);
  EXPECT_EQ(mb->SendFolders.size() + mb->ReceiveFolders.size(), 13u);
  EXPECT_FALSE(Exists(configPath));
}

// An application folder on a path that another account could make lead
// elsewhere: the new folders are added, but none is made there.
TEST_F(ProvisioningTest, NoFolderIsMadeOnAPathAnotherAccountControls) {
  testing::AttackedFolders attacked;
  if (!attacked.ok()) GTEST_SKIP() << "needs root and the account nobody";
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.40.1", "user", "pw");
  portal.SetFolders({"/user/REMESSA", "/user/RETORNO"});
  int n = 0;
  for (const testing::AttackedFolder& c : attacked.cases()) {
    testing::ScopedAppPath app_path(c.path);
    auto mb = NewMailbox("MB" + std::to_string(++n), "127.12.40.1", "user", "pw");
    auto result = AutoConfigureMailboxFolders(mb);
    EXPECT_TRUE(result.status.ok()) << c.what << ": " << result.status.message();
    EXPECT_EQ(result.newSend + result.newReceive, 2) << c.what;
    EXPECT_FALSE(Exists(c.landed)) << c.what;
  }
}

TEST_F(ProvisioningTest, PortalStatusesAndBadReplies) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.0.2", "user", "pw");
  auto mb = NewMailbox("MB", "127.12.0.2", "user", "pw");
  const std::string big(5 << 20, 'x');
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {401, "no", "invalid user or password"},
      {403, "no", "invalid user or password"},
      {404, "", "the portal answered 404 Not Found"},
      {500, "", "the portal answered 500 Internal Server Error"},
      {299, "", "the portal answered 299"},  // no standard reason phrase
      {302, "", "the portal answered 302 Found"},  // redirects are not followed
      {200, "this is not XML", ""},
      {200, "<Other><Row><PATH>/user/ENVIO</PATH></Row></Other>",
       "expected element type <Folders> but have <Other>"},
      {200, big, "Post \"https://127.12.0.2/qor\": reply too large: more than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    portal.SetReply("listfolder", c.status, &c.body);
    auto result = AutoConfigureMailboxFolders(mb);
    EXPECT_FALSE(result.status.ok());
    if (c.status == 200 && c.error.empty()) {
      EXPECT_EQ(result.status.message().rfind("XML syntax error: ", 0), 0u) << result.status.message();
    } else {
      EXPECT_EQ(result.status.message(), c.error);
    }
    EXPECT_EQ(result.newSend + result.newReceive, 0);
    EXPECT_TRUE(mb->SendFolders.empty() && mb->ReceiveFolders.empty());
  }
  EXPECT_FALSE(Exists(configPath));

  // The key import reads the same statuses.
  portal.SetReply("importssh", 403, nullptr);
  EXPECT_EQ(AutoImportSSHKey(mb, "ssh-rsa AAAA").message(), "invalid user or password");
  portal.SetReply("importssh", 200, nullptr);
  EXPECT_TRUE(AutoImportSSHKey(mb, "ssh-rsa AAAA").ok());
}

// A reply is read in the encoding it declares; one that declares none must
// be UTF-8. A folder is made under the name that is stored, so a later run
// (from the saved file) finds it and makes no other.
TEST_F(ProvisioningTest, RepliesAreReadInTheirDeclaredEncoding) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.0.6", "u", "pw");
  portal.SetBodyEncoding("latin-1");
  const std::string folders = "<Folders><Row><PATH>/u/REMESSA_A\u00c7\u00c3O</PATH></Row></Folders>";
  struct Case {
    std::string declaration;  // put before the Folders element
    std::string error;        // empty: read
  } cases[] = {
      {"", "the portal's reply declares no encoding and is not UTF-8: byte 0xC7 at offset 32"},
      {"<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?>",
       "the portal's reply declares the encoding {EBCDIC-US}, which is not read (UTF-8, US-ASCII, ISO-8859-1 and "
       "windows-1252 are)"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
       "the portal's reply is not UTF-8 as it declares: byte 0xC7 at offset 70"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", ""},
  };
  auto mb = NewMailbox("MB", "127.12.0.6", "u", "pw");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declaration);
    const std::string body = c.declaration + folders;
    portal.SetReply("listfolder", 200, &body);
    auto result = AutoConfigureMailboxFolders(mb);
    if (!c.error.empty()) {
      EXPECT_EQ(result.status.message(), c.error);
      EXPECT_TRUE(mb->SendFolders.empty());
      EXPECT_FALSE(Exists(app_.Join("MB")));
      continue;
    }
    ASSERT_TRUE(result.status.ok()) << result.status.message();
    ASSERT_EQ(result.newSend, 1);
  }
  ASSERT_EQ(mb->SendFolders.size(), 1u);
  EXPECT_EQ(mb->SendFolders[0]->Remote, "/REMESSA_A\u00c7\u00c3O");

  // A later run reads the saved file: its folder is the one on the disk,
  // and nothing more is made.
  auto loaded = LoadConfig(configPath);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  auto saved = loaded->Mailbox("MB");
  ASSERT_TRUE(saved.ok()) << saved.message();
  ASSERT_EQ((*saved)->SendFolders.size(), 1u);
  EXPECT_EQ((*saved)->SendFolders[0]->Local, "$Path/MB/REMESSA_A\u00c7\u00c3O");
  EXPECT_TRUE(std::filesystem::is_directory(ExpandPath((*saved)->SendFolders[0]->Local)));
  auto again = AutoConfigureMailboxFolders(*saved);
  ASSERT_TRUE(again.status.ok()) << again.status.message();
  EXPECT_EQ(again.newSend + again.newReceive, 0);
  EXPECT_EQ(testing::NamesIn(app_.Join("MB")), (std::vector<std::string>{"Backup", "REMESSA_A\u00c7\u00c3O"}));
}

// A reply listing 100,000 new folders adds the bound's worth, names what it
// left out, and the next look adds the next ones.
TEST_F(ProvisioningTest, NewFoldersPerReplyAreBounded) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.0.7", "u", "pw");
  std::vector<std::string> paths;
  for (int i = 0; i < 100000; ++i) paths.push_back(Format("/u/ENVIO%06d", i));
  portal.SetFolders(paths);
  auto mb = NewMailbox("MB", "127.12.0.7", "u", "pw");

  ::testing::internal::CaptureStdout();
  auto result = AutoConfigureMailboxFolders(mb);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.newSend, kMaxNewFolders);
  ASSERT_EQ(mb->SendFolders.size(), 256u);
  EXPECT_EQ(mb->SendFolders.back()->Remote, "/ENVIO000255");
  EXPECT_NE(log.find("\tWarning\tMailbox {MB}: 99744 of its new remote folders left out, at most 256 are added at a "
                     "time: {/ENVIO000256}, {/ENVIO000257}, {/ENVIO000258}, {/ENVIO000259}, {/ENVIO000260} and "
                     "99739 more\n"),
            std::string::npos)
      << log;
  EXPECT_LT(ReadFile(configPath).size(), 256u * 1024);

  result = AutoConfigureMailboxFolders(mb);
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.newSend, kMaxNewFolders);
  EXPECT_EQ(mb->SendFolders.back()->Remote, "/ENVIO000511");
}

TEST_F(ProvisioningTest, PasswordsReachThePortalIntact) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.0.3", "user", "unused");
  // A scripted reply wins over the portal's own credential check.
  portal.SetReply("importssh", 200, nullptr);
  // An empty stored password, and one with XML and credential characters.
  for (const std::string& password : {std::string(), std::string("p<&>\"':x</password>")}) {
    SCOPED_TRACE(password);
    auto mb = std::make_shared<Mailbox>();
    mb->Address = "127.12.0.3";
    mb->User = "us&er";
    if (!password.empty()) mb->Password = Encrypt(password, MachineKey()).value();
    ASSERT_TRUE(AutoImportSSHKey(mb, "ssh-rsa AAAAkey").ok());
    auto requests = portal.Requests();
    ASSERT_FALSE(requests.empty());
    const PortalRequest& r = requests.back();
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.has_auth);
    EXPECT_EQ(r.user, "us&er");
    EXPECT_EQ(r.password, password);
    EXPECT_EQ(r.xml.at("root"), "qor");
    EXPECT_EQ(r.xml.at("op"), "importssh");
    EXPECT_EQ(r.xml.at("user"), "us&er");
    EXPECT_EQ(r.xml.at("password"), password);
    EXPECT_EQ(r.xml.at("plataform"), kBuildOS);
    EXPECT_EQ(r.xml.at("key"), "ssh-rsa AAAAkey");
  }
}

// A portal whose certificate does not verify gets nothing, and the error
// names the certificate's fault.
TEST_F(ProvisioningTest, PortalMustProveItsIdentity) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  StartPortal("127.12.0.4", "user", "pw");
  auto mb = NewMailbox("MB", "127.12.0.4", "user", "pw");
  ASSERT_TRUE(AutoImportSSHKey(mb, "ssh-rsa AAAA").ok());
  const TestCertificates trusted = certs_;
  portal_.reset();

  using testing::CertificateKind;
  struct Case {
    const char* san;
    CertificateKind kind;
    bool trust_its_ca;
    const char* fault;
  } cases[] = {
      {"IP:127.12.0.4", CertificateKind::kSigned, false, "unable to get local issuer certificate"},
      {"IP:127.12.0.4", CertificateKind::kSelfSigned, false, "self-signed certificate"},
      {"IP:127.12.0.99", CertificateKind::kSigned, true, "IP address mismatch"},
      {"IP:127.12.0.4", CertificateKind::kExpired, true, "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir certs_dir, peer_dir;
    const TestCertificates certs = MakeTestCertificates(certs_dir.path(), c.san, c.kind);
    setenv("SSL_CERT_FILE", (c.trust_its_ca ? certs : trusted).ca_cert.c_str(), 1);
    PortalPeer portal(peer_dir.path(), "127.12.0.4", certs, "user", "pw");
    ASSERT_TRUE(portal.ok()) << portal.error();
    EXPECT_EQ(AutoImportSSHKey(mb, "ssh-rsa AAAA").message(),
              std::string("Post \"https://127.12.0.4/qor\": tls: certificate verify failed: ") + c.fault);
    EXPECT_TRUE(portal.Requests().empty());
  }
}

TEST_F(ProvisioningTest, AddressThatIsNoHostIsRefusedBeforeAnyConnection) {
  for (const char* address : {"127.12.0.5/evil", "user@127.12.0.5", "a b", "x?y", "x#y", "a\\b", ""}) {
    auto mb = std::make_shared<Mailbox>();
    mb->Address = address;
    EXPECT_EQ(AutoImportSSHKey(mb, "k").message(),
              std::string("unable to create request. Error: invalid server address {") + address + "}");
  }
}

TEST_F(ProvisioningTest, OtherHostsAreListedOverSftp) {
  TempDir peer_dir, keys;
  AsyncsshPeer server(peer_dir.path(), AsyncsshMode::kSftp, "user", "pw");
  ASSERT_TRUE(server.ok()) << server.error();
  // A name that is not UTF-8 ("REMESSA_AÇÃO" in Latin-1) is left out.
  for (const char* d : {"user/ENVIO", "user/RETORNO/deep", "user/Outros", "other/RECEBER", "x",
                        "user/REMESSA_A\xC7\xC3O"}) {
    std::filesystem::create_directories(server.root() + "/" + d);
  }
  WriteFile(server.root() + "/user/ENVIO_file", "not a folder");
  WriteFile(server.root() + "/top.txt", "x");

  auto key = MakeKeyPair(keys.path(), "client", "rsa", true, "");
  WriteFile(app_.Join("authorized_keys"), "");
  {
    auto records = WriteRecords();
    appConfig.PrivateKey = key.private_path;
    appConfig.AuthorizedKeys = "$Path/authorized_keys";
  }
  SessionTimings timings;
  timings.retry_pause = std::chrono::milliseconds(100);
  timings.timeout = std::chrono::milliseconds(15000);
  SetSessionTimings(timings);

  auto mb = NewMailbox("SFTP", "127.0.0.1", "user", "pw");
  {
    auto records = WriteRecords();
    mb->Port = server.port();
    mb->PasswordAuthentication = true;
  }
  ::testing::internal::CaptureStdout();
  auto result = AutoConfigureMailboxFolders(mb);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.newSend, 1);
  EXPECT_EQ(result.newReceive, 2);
  EXPECT_NE(log.find("\tWarning\tMailbox {SFTP}: 1 of its remote folders left out, their names are not UTF-8: "
                     "{/user/REMESSA_A\\xC7\\xC3O}\n"),
            std::string::npos)
      << log;
  ASSERT_EQ(mb->SendFolders.size(), 1u);
  EXPECT_EQ(mb->SendFolders[0]->Remote, "/ENVIO");  // "/user" taken off
  std::vector<std::string> received;
  for (auto& f : mb->ReceiveFolders) received.push_back(f->Remote);
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"/RETORNO", "/other/RECEBER"}));

  // A key file that does not exist is no key: the password logs in alone
  // (and nothing is new the second time). A file that holds no key stops
  // the listing.
  {
    auto records = WriteRecords();
    appConfig.PrivateKey = app_.Join("missing-key.txt");
  }
  result = AutoConfigureMailboxFolders(mb);
  EXPECT_TRUE(result.status.ok()) << result.status.message();
  EXPECT_EQ(result.newSend + result.newReceive, 0);
  WriteFile(app_.Join("not-a-key.txt"), "not a key\n");
  {
    auto records = WriteRecords();
    appConfig.PrivateKey = app_.Join("not-a-key.txt");
  }
  result = AutoConfigureMailboxFolders(mb);
  EXPECT_EQ(result.status.message().rfind("unable to read private key", 0), 0u) << result.status.message();
}

}  // namespace
}  // namespace qor
