// First-execution set-up against the HTTPS portal fixture.
#include "portal/first_execution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/portal_fixture.h"
#include "core/app.h"
#include "crypto/crypt.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "transfer/runtime.h"
#include "transfer/service.h"

namespace qor {
namespace {

using testing::Exists;
using testing::NamesIn;
using testing::PortalPeer;
using testing::PortalRequest;
using testing::ReadFile;

using AutoConfigureTest = testing::PortalTest;

std::string Decrypted(const std::string& stored) {
  auto clear = Decrypt(stored, MachineKey());
  EXPECT_TRUE(clear.ok()) << clear.message();
  return clear.ok() ? clear.value() : "";
}

TEST_F(AutoConfigureTest, FreshInstallation) {
  const std::string password = "p<&w";
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.1.1", "abc", password);
  portal.SetFolders({"/abc/REMESSA", "/abc/RETORNO"});
  // Service mode: the new mailbox joins the service loop.
  JobQueue queue(10), done(10);
  JobQueue* saved_queue = jobQueue;
  JobQueue* saved_done = jobDone;
  jobQueue = &queue;
  jobDone = &done;
  daemonMode = true;

  Status s = AutoConfigure("  abc \t", password);

  daemonMode = false;
  jobQueue = saved_queue;
  jobDone = saved_done;
  ASSERT_TRUE(s.ok()) << s.message();

  auto mb = appConfig.Mailbox("ABC");
  ASSERT_TRUE(mb.ok()) << mb.message();
  const Mailbox& m = *mb.value();
  EXPECT_EQ(m.Address, "127.12.1.1");
  EXPECT_EQ(m.Port, 22);
  EXPECT_EQ(m.User, "abc");
  EXPECT_EQ(Decrypted(m.Password), password);
  EXPECT_TRUE(m.PasswordAuthentication && m.PublicKeyAuthentication);
  EXPECT_FALSE(m.ValidateHostKey || m.Disabled || m.ConnectionByProxy);
  EXPECT_EQ(m.ConnectionInterval, 10);
  EXPECT_EQ(m.Sessions, 4);
  EXPECT_EQ(m.Protocol, "SFTP");
  EXPECT_FALSE(m.LastConnection.has_value());
  ASSERT_EQ(m.SendFolders.size(), 1u);
  EXPECT_EQ(m.SendFolders[0]->Remote, "/REMESSA");
  ASSERT_EQ(m.ReceiveFolders.size(), 1u);
  EXPECT_EQ(m.ReceiveFolders[0]->Remote, "/RETORNO");

  // The key pair: private 0600 and protected by the password, configured.
  auto files = NamesIn(app_.Join("Keys"));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].find("-rsa-2048-key.txt"), std::string::npos) << files[0];
  EXPECT_NE(files[1].find("-rsa-2048-pub.txt"), std::string::npos) << files[1];
  struct stat st;
  ASSERT_EQ(stat(app_.Join("Keys/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(app_.Join("Keys/" + files[0])).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  EXPECT_EQ(appConfig.PrivateKey, "$Path/Keys/" + files[0]);
  EXPECT_EQ(Decrypted(appConfig.PrivateKeyPassword), password);
  EXPECT_FALSE(appConfig.FirstExecution);

  // What the portal saw: the folder list, then the public key.
  auto requests = portal.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].xml.at("op"), "listfolder");
  EXPECT_EQ(requests[1].xml.at("op"), "importssh");
  EXPECT_EQ(requests[1].xml.at("key"), ReadFile(app_.Join("Keys/" + files[1])));
  EXPECT_EQ(requests[1].password, password);

  // Saved, first execution cleared.
  const std::string saved = ReadFile(configPath);
  EXPECT_EQ(saved.find("first_execution"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"ABC\""), std::string::npos);
  EXPECT_NE(saved.find("$Path/Keys/" + files[0]), std::string::npos);

  auto job = queue.TryPop();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ((*job)->mailbox, mb.value());
  EXPECT_EQ((*job)->done, &done);
  EXPECT_FALSE((*job)->manual || (*job)->test);
}

TEST_F(AutoConfigureTest, ExistingMailboxes) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.1.2", "new", "pw");
  auto bank1 = NewMailbox("BANK1", "127.12.1.2", "old", "oldpw");
  auto bank2 = NewMailbox("BANK2", "127.12.1.2", "old2", "");
  auto other = NewMailbox("OTHER", "127.0.0.1", "keep", "keeppw");
  const std::string other_password = other->Password;

  // Outside service mode nothing is queued (there is no queue to use).
  ASSERT_TRUE(AutoConfigure("new", "pw").ok());

  EXPECT_FALSE(appConfig.Mailbox("NEW").ok());  // none created
  for (const auto& mb : {bank1, bank2}) {
    EXPECT_EQ(mb->User, "new");
    EXPECT_EQ(Decrypted(mb->Password), "pw");
  }
  EXPECT_EQ(other->User, "keep");
  EXPECT_EQ(other->Password, other_password);
  EXPECT_NE(appConfig.PrivateKey, "");

  // Two folder lists, one key import for the one address.
  int lists = 0, imports = 0;
  for (const PortalRequest& r : portal.Requests()) {
    lists += r.xml.at("op") == "listfolder";
    imports += r.xml.at("op") == "importssh";
  }
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(imports, 1);
}

TEST_F(AutoConfigureTest, EmptyPassword) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  StartPortal("127.12.1.3", "abc", "");
  ASSERT_TRUE(AutoConfigure("abc", "").ok());
  auto mb = appConfig.Mailbox("ABC");
  ASSERT_TRUE(mb.ok());
  EXPECT_NE(mb.value()->Password, "");  // stored encrypted all the same
  EXPECT_EQ(Decrypted(mb.value()->Password), "");
  EXPECT_EQ(appConfig.PrivateKeyPassword, "");
  const std::string pem = ReadFile(ExpandPath(appConfig.PrivateKey));
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.find("ENCRYPTED"), std::string::npos);
}

TEST_F(AutoConfigureTest, MailboxNamedAfterTheUserInUnicodeUpperCase) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  StartPortal("127.12.1.9", "joão", "pw");
  ASSERT_TRUE(AutoConfigure("joão", "pw").ok());
  auto mb = appConfig.Mailbox("JOÃO");
  ASSERT_TRUE(mb.ok()) << mb.message();
  EXPECT_EQ(mb.value()->User, "joão");
}

TEST_F(AutoConfigureTest, RefusalsRestoreWhatTheyChanged) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  PortalPeer& portal = StartPortal("127.12.1.4", "new", "pw");
  auto mb = NewMailbox("BANK", "127.12.1.4", "old", "oldpw");
  const std::string old_password = mb->Password;
  {
    auto records = WriteRecords();
    appConfig.PrivateKey = "$Path/old-key.txt";
    appConfig.PrivateKeyPassword = "old-secret";
  }

  // No user: nothing changes.
  EXPECT_EQ(AutoConfigure(" \t", "pw").message(), "user not provided");
  EXPECT_EQ(mb->User, "old");

  // The portal refuses the credentials while listing folders: no key is
  // made and the mailbox keeps its old credentials.
  portal.SetReply("listfolder", 401, nullptr);
  EXPECT_EQ(AutoConfigure("new", "bad").message(), "invalid user or password");
  EXPECT_EQ(mb->User, "old");
  EXPECT_EQ(mb->Password, old_password);
  EXPECT_TRUE(NamesIn(app_.Join("Keys")).empty());
  EXPECT_TRUE(appConfig.FirstExecution);
  EXPECT_FALSE(Exists(configPath));

  // The key import fails: the old key stays configured; the new files stay.
  const std::string body;
  portal.SetReply("listfolder", 200, nullptr);
  portal.SetReply("importssh", 500, &body);
  EXPECT_EQ(AutoConfigure("new", "pw").message(),
            "unable to import SSH public key. Error: the portal answered 500 Internal Server Error");
  EXPECT_EQ(appConfig.PrivateKey, "$Path/old-key.txt");
  EXPECT_EQ(appConfig.PrivateKeyPassword, "old-secret");
  EXPECT_EQ(NamesIn(app_.Join("Keys")).size(), 2u);
  EXPECT_EQ(mb->User, "new");  // the portal accepted these
  EXPECT_TRUE(appConfig.FirstExecution);
  EXPECT_FALSE(Exists(configPath));
}

// The new key replaces the configured one only once a server took it, or
// when there was none: with no mailbox on the bank's hosts a configured
// key stays, and the caller learns where the new pair is.
TEST_F(AutoConfigureTest, TheNewKeyIsConfiguredOnlyWhenAServerTookIt) {
  NewMailbox("OTHER", "127.0.0.1", "keep", "keeppw");
  const struct {
    const char* name;
    std::string key, passphrase;
    bool configured;
  } cases[] = {
      {"a key configured", "$Path/old-key.txt", "old-secret", false},
      {"no key configured", "", "", true},
  };
  for (const auto& c : cases) {
    {
      auto records = WriteRecords();
      appConfig.PrivateKey = c.key;
      appConfig.PrivateKeyPassword = c.passphrase;
    }
    AutoConfigureKey key;
    ASSERT_TRUE(AutoConfigure("new", "pw", &key).ok()) << c.name;
    EXPECT_EQ(key.configured, c.configured) << c.name;
    EXPECT_TRUE(Exists(key.private_key_file) && Exists(key.public_key_file)) << c.name;
    const std::string stored = ReadFile(configPath);
    if (c.configured) {
      const std::string chosen = "$Path/Keys/" + std::filesystem::path(key.private_key_file).filename().string();
      EXPECT_EQ(appConfig.PrivateKey, chosen) << c.name;
      EXPECT_EQ(Decrypted(appConfig.PrivateKeyPassword), "pw") << c.name;
      EXPECT_NE(stored.find(chosen), std::string::npos) << stored;
    } else {
      EXPECT_EQ(appConfig.PrivateKey, c.key) << c.name;
      EXPECT_EQ(appConfig.PrivateKeyPassword, c.passphrase) << c.name;
      EXPECT_NE(stored.find(c.key), std::string::npos) << stored;
    }
  }
}

TEST_F(AutoConfigureTest, UntrustedPortalFailsSetUp) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  StartPortal("127.12.1.5", "abc", "pw");
  unsetenv("SSL_CERT_FILE");  // the test CA is no longer trusted
  Status s = AutoConfigure("abc", "pw");
  EXPECT_EQ(s.message(),
            "Post \"https://127.12.1.5/qor\": tls: certificate verify failed: unable to get local issuer certificate");
  EXPECT_TRUE(appConfig.FirstExecution);
  EXPECT_TRUE(portal_->Requests().empty());
  EXPECT_FALSE(Exists(configPath));
}

// Service mode with job queues of the test's own, for as long as it lives.
class ServiceMode {
 public:
  ServiceMode() : saved_queue_(jobQueue), saved_done_(jobDone) {
    jobQueue = &queue;
    jobDone = &done;
    daemonMode = true;
  }
  ~ServiceMode() {
    daemonMode = false;
    jobQueue = saved_queue_;
    jobDone = saved_done_;
  }
  // The mailboxes of the queued jobs, in order; the queue is left empty.
  std::vector<std::shared_ptr<Mailbox>> Queued() {
    std::vector<std::shared_ptr<Mailbox>> out;
    while (auto job = queue.TryPop()) {
      EXPECT_FALSE((*job)->manual || (*job)->test);
      EXPECT_EQ((*job)->done, &done);
      out.push_back((*job)->mailbox);
    }
    return out;
  }

  JobQueue queue{10}, done{10};

 private:
  JobQueue* saved_queue_;
  JobQueue* saved_done_;
};

// A set-up refused by the portal leaves its new mailbox behind; the retry
// that succeeds queues it, once, and a later set-up does not queue it again.
TEST_F(AutoConfigureTest, RetryInServiceModeQueuesTheMailboxOnce) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  StartPortal("127.21.1.1", "abc", "pw");
  ServiceMode service;

  EXPECT_EQ(AutoConfigure("abc", "wrong").message(), "invalid user or password");
  auto mb = appConfig.Mailbox("ABC");
  ASSERT_TRUE(mb.ok());  // left in memory, as it was made
  EXPECT_TRUE(service.Queued().empty());

  ASSERT_TRUE(AutoConfigure("abc", "pw").ok());
  EXPECT_EQ(service.Queued(), std::vector<std::shared_ptr<Mailbox>>{mb.value()});

  ASSERT_TRUE(AutoConfigure("abc", "pw").ok());
  EXPECT_TRUE(service.Queued().empty());
}

// Of the bank mailboxes that set-up changes, those that the service runs
// already (the start command made their jobs) are not queued again; the
// others are. A mailbox set-up leaves alone is not queued.
TEST_F(AutoConfigureTest, ServiceModeQueuesChangedMailboxesNotYetInTheService) {
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  StartPortal("127.21.1.2", "new", "pw");
  auto running = NewMailbox("RUNNING", "127.21.1.2", "old", "oldpw");
  auto idle = NewMailbox("IDLE", "127.21.1.2", "old", "oldpw");
  NewMailbox("OTHER", "127.0.0.1", "keep", "keeppw");
  ServiceMode service;
  NewScheduledJob(running, &service.done);  // as the start command makes its jobs

  ASSERT_TRUE(AutoConfigure("new", "pw").ok());
  EXPECT_EQ(service.Queued(), std::vector<std::shared_ptr<Mailbox>>{idle});
}

}  // namespace
}  // namespace qor
