// Sessions against real servers: sshd (host keys, RSA key logins), asyncssh
// (password logins, scripted faults), tinyproxy and stunnel (the CONNECT
// tunnel, plain and over TLS).
#include "ssh/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "core/base64.h"
#include "core/format.h"
#include "crypto/crypt.h"
#include "support/peers.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

using qor::testing::AsyncsshMode;
using qor::testing::AsyncsshPeer;
using qor::testing::KeyPair;
using qor::testing::MakeKeyPair;
using qor::testing::MakeTestCertificates;
using qor::testing::SshdPeer;
using qor::testing::SshdOptions;
using qor::testing::StunnelPeer;
using qor::testing::TempDir;
using qor::testing::TestCertificates;
using qor::testing::TinyproxyPeer;
using qor::testing::WriteFile;

// Encrypts a secret with MachineKey(), the form in which this document passes mailbox passwords,
// proxy passwords and key passphrases to the session code. The result is dereferenced without a
// check, so encryption is expected to succeed.
std::string Stored(const std::string& secret) { return *Encrypt(secret, MachineKey()); }

// Builds an SFTP mailbox named MB1 with one session and every authentication and proxy flag at its
// default. Each test turns on what it needs, and "[MB1]" is the prefix the expected log lines
// carry.
std::shared_ptr<Mailbox> NewMailbox(const std::string& address, int port, const std::string& user) {
  auto mb = std::make_shared<Mailbox>();
  mb->Name = "MB1";
  mb->Address = address;
  mb->Port = port;
  mb->User = user;
  mb->Protocol = "SFTP";
  mb->Sessions = 1;
  return mb;
}

// Runs StartSFTPSession and keeps what it logged.
struct StartRun {
  // Starts as an error, so a StartRun never holds a session that did not come from
  // StartSFTPSession.
  Result<Session> session = Status::Error("not run");
  std::string log;
};

// Captures stdout around the single StartSFTPSession call, so log holds exactly the lines that
// call printed. The tests count those lines. The signer and the key list default to empty for
// password-only cases.
StartRun Start(int64_t seq, const std::shared_ptr<Mailbox>& mb, const ssh::PrivateKey& signer = {},
          const std::vector<AuthorizedKey>& keys = {}) {
  StartRun r;
  ::testing::internal::CaptureStdout();
  r.session = StartSFTPSession(seq, mb, signer, keys);
  r.log = ::testing::internal::GetCapturedStdout();
  return r;
}

// Restarts the search one byte past each hit, so overlapping matches count: "aaa" holds "aa"
// twice. Counting "\n" gives the number of log lines.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Decodes everything after the first blank of a public key line, which drops the key-type field. A
// bad line records a test failure and yields an empty key, so the case still runs and fails where
// it is checked.
AuthorizedKey Known(const std::string& hostname, const std::string& public_line) {
  auto key = ssh::PublicKey::FromBase64(public_line.substr(public_line.find(' ') + 1));
  EXPECT_TRUE(key.ok()) << key.message();
  return AuthorizedKey{hostname, key.ok() ? *key : ssh::PublicKey{}};
}

// Gives every session test the same start: fast retry timings and no proxy in appConfig.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets a zero wait between retries, which the retry warnings show as "next retry in 0
    // seconds", and a 20-second second value. HandshakeFailuresAreRetriedThreeTimes shortens that
    // second value to 1500 ms for its silent server.
    SetSessionTimings({std::chrono::milliseconds(0), std::chrono::seconds(20)});
    // The proxy fields are cleared while the result of WriteRecords is held, as every change to
    // appConfig in these tests is made.
    auto l = WriteRecords();
    appConfig.ProxyAddress.clear();
    appConfig.ProxyPort = 0;
    appConfig.ProxyUser.clear();
    appConfig.ProxyPassword.clear();
    appConfig.ProxyTLSEnabled = false;
  }
  // Clearing the proxy again after each test keeps one test's proxy settings from reaching the
  // next.
  void TearDown() override { SetUp(); }
};

// ---- Authentication settings, before any network use ----

TEST_F(SessionTest, AuthenticationSettingsFailBeforeTheNetwork) {
  TempDir dir;
  // The key is valid, so only the mailbox flags and the stored texts decide each case.
  KeyPair pair = MakeKeyPair(dir.path(), "k", "ed25519", false, "");
  ssh::PrivateKey signer = *LoadPrivateKey(pair.private_path, "");
  struct Case {
    const char* what;
    bool by_key, by_password, by_proxy;
    std::string password, proxy_address, proxy_password;
    bool with_signer;
    std::string error;
    bool logs_start;  // the "Starting session" line comes before the error
  } cases[] = {
      {"no method", false, false, false, "", "", "", true, "no authentication method provided", false},
      {"key without signer", true, false, false, "", "", "", false, "private key not provided", false},
      {"key without signer, password too", true, true, false, "", "", "", false,
       "private key not provided", false},
      {"password does not decrypt", false, true, false, "not-a-stored-text", "", "", true,
       "unable to decrypt mailbox password", false},
      {"proxy not configured", false, true, true, "", "", "", true,
       "unable to open proxy connection. Error: server proxy not configured", true},
      {"proxy password does not decrypt", false, true, true, "", "127.0.0.1", "AAAA", true,
       "crypt: text too short", true},
  };
  // Every case fails before a connection is tried: no TCP start line and no established line. Only
  // the two proxy cases log the session start first, so the authentication checks run before that
  // line and the proxy settings are read after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 1 on this machine: any connection attempt would fail differently.
    auto mb = NewMailbox("127.0.0.1", 1, "u");
    mb->PublicKeyAuthentication = c.by_key;
    mb->PasswordAuthentication = c.by_password;
    mb->ConnectionByProxy = c.by_proxy;
    mb->Password = c.password;
    {
      auto l = WriteRecords();
      appConfig.ProxyAddress = c.proxy_address;
      // The port is set in every case. "AAAA" is not a stored text, so decrypting that proxy
      // password fails with the crypt error.
      appConfig.ProxyPort = 3128;
      appConfig.ProxyPassword = c.proxy_password;
    }
    // The signer is left empty for the key-without-signer cases.
    StartRun r = Start(7, mb, c.with_signer ? signer : ssh::PrivateKey{});
    EXPECT_EQ(r.session.message(), c.error);
    EXPECT_EQ(r.log.find("Starting session") != std::string::npos, c.logs_start) << r.log;
    EXPECT_EQ(r.log.find("Starting tcp"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("estabilished"), std::string::npos) << r.log;
  }
}

// A refused connection fails at once with a dial error that names the address, and it is not tried
// again: one TCP start line and no retry warning.
TEST_F(SessionTest, UnreachableServerIsNotRetried) {
  qor::testing::ClosedPort closed;  // nothing listens there
  auto mb = NewMailbox("127.0.0.1", closed.port(), "u");
  mb->PasswordAuthentication = true;
  StartRun r = Start(3, mb);
  EXPECT_EQ(r.session.message().rfind("unable to open tcp connection. Error: dial tcp 127.0.0.1:", 0), 0u)
      << r.session.message();
  EXPECT_EQ(Count(r.log, "Starting tcp connection"), 1);
  EXPECT_EQ(Count(r.log, "Warning"), 0);
}

// ---- sshd: host keys and key logins ----

class SshdSessionTest : public SessionTest {
 protected:
  // Starts one sshd and one authorized client key for the whole suite. gtest calls this once per
  // suite, so the derived ProxySessionTest suite gets its own server through the same function.
  // Raw pointers give these objects the suite's lifetime rather than a single test's.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    sshd_ = new SshdPeer(dir_->path());
    client_ = new KeyPair(MakeKeyPair(dir_->path(), "client", "ed25519", false, ""));
    sshd_->Authorize(client_->public_line);
  }
  // Deletes in the reverse order of creation, with the temporary folder last, because the server
  // and the key files were created inside it.
  static void TearDownTestSuite() {
    delete client_;
    delete sshd_;
    delete dir_;
  }
  void SetUp() override {
    SessionTest::SetUp();
    // A server that failed to start stops each test here with its error, instead of failing later
    // inside a connection.
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
  }
  // A mailbox for the suite's sshd with key login only. The address is a parameter so HostKeyCheck
  // can reach the same server under another spelling.
  std::shared_ptr<Mailbox> KeyMailbox(const std::string& address = "127.0.0.1") {
    auto mb = NewMailbox(address, sshd_->port(), sshd_->user());
    mb->PublicKeyAuthentication = true;
    return mb;
  }
  // Loaded afresh on every call from the unprotected client key file, hence the empty passphrase.
  ssh::PrivateKey Signer() { return *LoadPrivateKey(client_->private_path, ""); }
  std::string HostName() { return Format("127.0.0.1:%d", sshd_->port()); }

  static TempDir* dir_;
  static SshdPeer* sshd_;
  static KeyPair* client_;
};
TempDir* SshdSessionTest::dir_;
SshdPeer* SshdSessionTest::sshd_;
KeyPair* SshdSessionTest::client_;

TEST_F(SshdSessionTest, OpensAndClosesWithItsLogLines) {
  auto mb = KeyMailbox();
  mb->ValidateHostKey = true;
  TempDir dir;
  WriteFile(dir.Join("authorized_keys.txt"), sshd_->AuthorizedKeysLines());
  auto keys = LoadAuthorizedKeys(dir.Join("authorized_keys.txt"));
  ASSERT_TRUE(keys.ok()) << keys.message();
  // One entry per host key the server offers, an ed25519 key and an RSA key.
  EXPECT_EQ(keys->size(), 2u);
  // Host-key validation is on, so the session opens only because the loaded list holds the
  // server's key.
  StartRun r = Start(41, mb, Signer(), *keys);
  ASSERT_TRUE(r.session.ok()) << r.session.message() << r.log;
  // A stat of the server's root proves that the SFTP channel works, not only the login.
  EXPECT_TRUE(r.session->sftpClient->Stat(sshd_->root()).ok());
  r.session->Close();
  r.session->Close();  // twice is harmless
  const std::string port = std::to_string(sshd_->port());
  // The session start and the TCP start lines, each with sequence number 41, must both be present.
  for (const std::string& line : {
           "[41] Starting session for user [" + sshd_->user() + "] with client version [" +
               appInfo.Version + "]...",
           "[41] [MB1] Starting tcp connection to {127.0.0.1:" + port + "}...",
       }) {
    EXPECT_NE(r.log.find(line), std::string::npos) << line << "\n" << r.log;
  }
  // Only these two: a session opened for every job of every mailbox must
  // not fill the log with its steps.
  EXPECT_EQ(Count(r.log, "\n"), 2) << r.log;
}

TEST_F(SshdSessionTest, HostKeyCheck) {
  // Both of the shared server's host keys, as key lines, so a case can pin one or the other.
  const std::string ed25519 = sshd_->HostKey("ssh-ed25519");
  const std::string rsa = sshd_->HostKey("ssh-rsa");
  TempDir dir;
  const std::string other = MakeKeyPair(dir.path(), "other", "ed25519", false, "").public_line;
  struct Case {
    const char* what;
    std::string address;
    std::vector<AuthorizedKey> keys;
    bool accepted;
  } cases[] = {
      {"exact entry", "127.0.0.1", {Known(HostName(), ed25519)}, true},
      // The server also has an ed25519 key; the pin makes it show its RSA key.
      {"RSA pin", "127.0.0.1", {Known(HostName(), rsa)}, true},
      {"wrong key, then the right one", "127.0.0.1",
       {Known(HostName(), other), Known(HostName(), ed25519)}, true},
      {"wrong key only", "127.0.0.1", {Known(HostName(), other)}, false},
      {"right key, other port", "127.0.0.1", {Known("127.0.0.1:22", ed25519)}, false},
      {"address in another letter case", "LOCALHOST",
       {Known(Format("localhost:%d", sshd_->port()), ed25519),
        Known(Format("localhost:%d", sshd_->port()), rsa)},
       false},
      {"no known keys", "127.0.0.1", {}, false},
  };
  // Every refused case gets the same error, and each shows the ed25519 key the server presented,
  // as the log line below checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entries are matched by address:port exactly as the mailbox writes them. The right key under
    // port 22, or under "localhost" when the address is LOCALHOST, is not found.
    auto mb = KeyMailbox(c.address);
    mb->ValidateHostKey = true;
    StartRun r = Start(5, mb, Signer(), c.keys);
    if (c.accepted) {
      EXPECT_TRUE(r.session.ok()) << r.session.message();
      continue;
    }
    EXPECT_EQ(r.session.message(),
              "SSH negotiation failed. Error: server public key not found in authorized keys");
    // The log shows the key the server presented, as a key line carries it.
    EXPECT_NE(r.log.find("[5] [MB1] Server public key {" + ed25519 + "}"), std::string::npos)
        << r.log;
    EXPECT_EQ(Count(r.log, "Starting tcp connection"), 1);  // not retried
  }
}

// Once a day for each mailbox (see LoggerTest.OnceADay): a service that
// polls every minute would otherwise repeat the line at every job.
TEST_F(SshdSessionTest, UncheckedHostKeyWarnsOncePerMailbox) {
  // With validation off, the first start is accepted even though the only known key belongs to
  // another key pair.
  auto mb = KeyMailbox();
  mb->ValidateHostKey = false;
  TempDir dir;
  const std::string other = MakeKeyPair(dir.path(), "other", "ed25519", false, "").public_line;
  // Whatever the file holds, the key is accepted.
  StartRun first = Start(900, mb, Signer(), {Known(HostName(), other)});
  ASSERT_TRUE(first.session.ok()) << first.session.message();
  // Same mailbox and same sequence number: no second warning.
  StartRun second = Start(900, mb, Signer(), {});
  ASSERT_TRUE(second.session.ok()) << second.session.message();
  // A new sequence number for the same mailbox still gives no warning, so the once rule holds per
  // mailbox and not per job.
  StartRun next_job = Start(901, mb, Signer(), {});
  ASSERT_TRUE(next_job.session.ok()) << next_job.session.message();
  auto other_mailbox = KeyMailbox();
  other_mailbox->Name = "MB2";
  other_mailbox->ValidateHostKey = false;
  // A mailbox with another name gets its own warning.
  StartRun mb2 = Start(902, other_mailbox, Signer(), {});
  ASSERT_TRUE(mb2.session.ok()) << mb2.session.message();
  // Begins at "]" so it can follow either "[900] [MB1" or "[902] [MB2". The key shown is the
  // ed25519 key the server presented.
  const std::string warning = "] Host key validation is off: the server public key {" +
                              sshd_->HostKey("ssh-ed25519") + "} was not checked";
  EXPECT_EQ(Count(first.log, "\tWarning\t"), 1) << first.log;
  EXPECT_NE(first.log.find("[900] [MB1" + warning), std::string::npos) << first.log;
  EXPECT_EQ(Count(second.log, "\tWarning\t"), 0) << second.log;
  EXPECT_EQ(Count(next_job.log, "\tWarning\t"), 0) << next_job.log;
  EXPECT_NE(mb2.log.find("[902] [MB2" + warning), std::string::npos) << mb2.log;
}

TEST_F(SshdSessionTest, ParallelSessionsShareTheJobsKeys) {
  // As a job's agents do: one signer and one key list, many sessions.
  const ssh::PrivateKey signer = Signer();
  // Pinned, so every session runs the host-key check against the one shared list.
  const std::vector<AuthorizedKey> keys = {Known(HostName(), sshd_->HostKey("ssh-ed25519"))};
  auto mb = KeyMailbox();
  mb->ValidateHostKey = true;
  std::atomic<int> opened{0};
  std::vector<std::thread> agents;
  for (int k = 0; k < 6; ++k) {
    // The lambda captures signer, keys and mb by reference, so all six threads read the same
    // objects at once.
    agents.emplace_back([&] {
      Result<Session> s = StartSFTPSession(50, mb, signer, keys);
      // Only a session that also completes a stat counts. The atomic counter is the only value the
      // threads write.
      if (s.ok() && s->sftpClient->Stat(sshd_->root()).ok()) ++opened;
    });
  }
  for (std::thread& t : agents) t.join();
  EXPECT_EQ(opened, 6);
}

TEST_F(SshdSessionTest, RsaKeyLogins) {
  TempDir dir;
  struct Case {
    const char* what;
    bool pem;
    std::string passphrase;
  } cases[] = {
      {"PEM, legacy encryption", true, "secret1"},
      {"PEM, plain", true, ""},
      {"OpenSSH format with passphrase", false, "secret1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // n++ gives each key pair its own file name (rsa0, rsa1, rsa2) in the one folder.
    KeyPair pair = MakeKeyPair(dir.path(), "rsa" + std::to_string(n++), "rsa", c.pem, c.passphrase);
    sshd_->Authorize(pair.public_line);
    // LoadPrivateKey takes the passphrase in stored form. An unprotected key gets the empty string
    // as it is, as in Signer().
    auto signer = LoadPrivateKey(pair.private_path, c.passphrase.empty() ? "" : Stored(c.passphrase));
    ASSERT_TRUE(signer.ok()) << signer.message();
    StartRun r = Start(8, KeyMailbox(), *signer);
    ASSERT_TRUE(r.session.ok()) << r.session.message() << r.log;
    // An empty pattern is found at position 0 of any string. So with no passphrase the search
    // looks for the control byte \x01, which no log line should hold; otherwise the passphrase
    // itself must be absent from the log.
    EXPECT_EQ(r.log.find(c.passphrase.empty() ? "\x01" : c.passphrase), std::string::npos);
  }
  // A key that sshd does not know: refused, not retried.
  KeyPair stranger = MakeKeyPair(dir.path(), "stranger", "rsa", false, "");
  // A key that sshd does not know ends in the authentication error after one TCP start, with no
  // retry.
  StartRun r = Start(9, KeyMailbox(), *LoadPrivateKey(stranger.private_path, ""));
  EXPECT_EQ(r.session.message(),
            "SSH negotiation failed. Error: unable to authenticate, attempted methods [publickey], "
            "no supported methods remain");
  EXPECT_EQ(Count(r.log, "Starting tcp connection"), 1);
}

TEST(SshdRsaHostTest, ServerWithOnlyAnRsaHostKey) {
  // A plain TEST outside the fixture has to set the timings itself.
  SetSessionTimings({std::chrono::milliseconds(0), std::chrono::seconds(20)});
  TempDir dir;
  // The server has only an RSA host key, so pinning that RSA key must be enough for validation to
  // pass.
  SshdPeer sshd(dir.path(), SshdOptions{.rsa_host_key_only = true, .extra_config = {}});
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  // The client key is PEM under a passphrase, so the stored passphrase is decrypted before the key
  // is read.
  KeyPair client = MakeKeyPair(dir.path(), "client", "rsa", true, "secret1");
  sshd.Authorize(client.public_line);
  auto mb = NewMailbox("127.0.0.1", sshd.port(), sshd.user());
  mb->PublicKeyAuthentication = true;
  mb->ValidateHostKey = true;
  auto signer = LoadPrivateKey(client.private_path, Stored("secret1"));
  ASSERT_TRUE(signer.ok()) << signer.message();
  StartRun r = Start(1, mb, *signer, {Known(Format("127.0.0.1:%d", sshd.port()), sshd.HostKey("ssh-rsa"))});
  EXPECT_TRUE(r.session.ok()) << r.session.message() << r.log;
}

// The client's cipher preference decides, whatever order the server lists
// its ciphers in; a server without AES-GCM still connects.
TEST(SshdCipherTest, NegotiatedCipher) {
  SetSessionTimings({std::chrono::milliseconds(0), std::chrono::seconds(20)});
  struct Case {
    std::string server_ciphers;  // empty: the server's defaults
    std::string want;
  } cases[] = {
      {"", "aes128-gcm@openssh.com"},
      {"aes256-gcm@openssh.com,chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com"},
      {"aes256-ctr,chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {"chacha20-poly1305@openssh.com", "chacha20-poly1305@openssh.com"},
      {"aes256-ctr", "aes256-ctr"},
  };
  // Each case starts a new sshd in a new folder, because the cipher list is server configuration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_ciphers);
    TempDir dir;
    SshdOptions options;
    // DEBUG1 makes sshd log its key-exchange choice, which the check below reads.
    options.extra_config = {"LogLevel DEBUG1"};
    if (!c.server_ciphers.empty()) options.extra_config.push_back("Ciphers " + c.server_ciphers);
    SshdPeer sshd(dir.path(), options);
    ASSERT_TRUE(sshd.ok()) << sshd.error();
    KeyPair client = MakeKeyPair(dir.path(), "client", "ed25519", false, "");
    sshd.Authorize(client.public_line);
    auto mb = NewMailbox("127.0.0.1", sshd.port(), sshd.user());
    mb->PublicKeyAuthentication = true;
    StartRun r = Start(1, mb, *LoadPrivateKey(client.private_path, ""));
    ASSERT_TRUE(r.session.ok()) << r.session.message() << r.log;
    EXPECT_TRUE(r.session->sftpClient->Stat(sshd.root()).ok());
    r.session->Close();
    // sshd logs its choice during the key exchange, before the session opens.
    const std::string log = sshd.Log();
    for (const char* direction : {"client->server", "server->client"}) {
      std::string line = Format("kex: %s cipher: %s MAC:", direction, c.want);
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
  }
}

// ---- asyncssh: password logins and scripted faults ----

class AsyncsshSessionTest : public SessionTest {
 protected:
  // stored_password must already be in stored form, made with Stored, or be empty.
  std::shared_ptr<Mailbox> PasswordMailbox(const AsyncsshPeer& peer, const std::string& user,
                                           const std::string& stored_password) {
    auto mb = NewMailbox("127.0.0.1", peer.port(), user);
    mb->PasswordAuthentication = true;
    mb->Password = stored_password;
    return mb;
  }
};

TEST_F(AsyncsshSessionTest, PasswordLogins) {
  TempDir dir;
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kSftp, "alice", "Pa55word");
  ASSERT_TRUE(peer.ok()) << peer.error();

  StartRun ok = Start(1, PasswordMailbox(peer, "alice", Stored("Pa55word")));
  ASSERT_TRUE(ok.session.ok()) << ok.session.message() << ok.log;
  // The chrooted folder is the client's "/".
  WriteFile(peer.root() + "/hello.txt", "hi");
  auto st = ok.session->sftpClient->Stat("/hello.txt");
  ASSERT_TRUE(st.ok()) << st.message();
  // Two bytes: the "hi" written straight into the peer's folder.
  EXPECT_EQ(st->size, 2);

  // Same peer, wrong password: one password attempt, then no method is left.
  StartRun wrong = Start(2, PasswordMailbox(peer, "alice", Stored("nope")));
  EXPECT_EQ(wrong.session.message(),
            "SSH negotiation failed. Error: unable to authenticate, attempted methods [password], "
            "no supported methods remain");
  // Neither password may appear in the log of the good login or of the bad one, nor in the error
  // text below.
  for (const StartRun* r : {&ok, &wrong}) {
    EXPECT_EQ(r->log.find("Pa55word"), std::string::npos);
    EXPECT_EQ(r->log.find("nope"), std::string::npos);
  }
  EXPECT_EQ(wrong.session.message().find("nope"), std::string::npos);
}

// The server's ed25519 host key, as its authorized-keys line names it, is
// accepted when pinned.
TEST_F(AsyncsshSessionTest, PinnedHostKey) {
  TempDir dir;
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kSftp, "alice", "pw123");
  ASSERT_TRUE(peer.ok()) << peer.error();
  WriteFile(dir.Join("authorized_keys"), peer.AuthorizedKeysLines());
  auto keys = LoadAuthorizedKeys(dir.Join("authorized_keys"));
  ASSERT_TRUE(keys.ok()) << keys.message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Key.Type(), "ssh-ed25519");

  auto mb = PasswordMailbox(peer, "alice", Stored("pw123"));
  mb->ValidateHostKey = true;
  StartRun r = Start(1, mb, {}, *keys);
  EXPECT_TRUE(r.session.ok()) << r.session.message() << r.log;
}

TEST_F(AsyncsshSessionTest, EmptyStoredPasswordOffersTheEmptyPassword) {
  TempDir dir;
  // The peer's account has an empty password, and the mailbox's stored password is empty too.
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kSftp, "bob", "");
  ASSERT_TRUE(peer.ok()) << peer.error();
  StartRun r = Start(1, PasswordMailbox(peer, "bob", ""));
  EXPECT_TRUE(r.session.ok()) << r.session.message();
  // Exactly one password attempt, accepted: the empty stored text is sent as the empty password
  // rather than being refused before the connection.
  EXPECT_EQ(peer.Events(), (std::vector<std::string>{"connect", "auth-password bob ok"}));
}

TEST_F(AsyncsshSessionTest, DomainUserNameIsSent) {
  // The SSH library refuses such names with an error code yet sends them.
  TempDir dir;
  // In C++ source "CORP\\alice" is the name CORP\alice, with one backslash.
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kSftp, "CORP\\alice", "pw123");
  ASSERT_TRUE(peer.ok()) << peer.error();
  StartRun r = Start(1, PasswordMailbox(peer, "CORP\\alice", Stored("pw123")));
  EXPECT_TRUE(r.session.ok()) << r.session.message();
  // The peer received the name unchanged.
  EXPECT_EQ(peer.Events(), (std::vector<std::string>{"connect", "auth-password CORP\\alice ok"}));
}

TEST_F(AsyncsshSessionTest, PublicKeyIsOfferedBeforeThePassword) {
  TempDir dir;
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kSftp, "carol", "pw123");
  ASSERT_TRUE(peer.ok()) << peer.error();
  // This key is never authorized at the peer, so the key attempt fails and the password follows.
  KeyPair pair = MakeKeyPair(dir.path(), "k", "ed25519", false, "");
  auto mb = PasswordMailbox(peer, "carol", Stored("pw123"));
  mb->PublicKeyAuthentication = true;
  StartRun r = Start(1, mb, *LoadPrivateKey(pair.private_path, ""));
  EXPECT_TRUE(r.session.ok()) << r.session.message();
  // The order is checked: publickey first, then the password.
  EXPECT_EQ(peer.Events(), (std::vector<std::string>{"connect", "auth-publickey carol",
                                                     "auth-password carol ok"}));
}

TEST_F(AsyncsshSessionTest, HandshakeFailuresAreRetriedThreeTimes) {
  struct Case {
    AsyncsshMode mode;
    int connections;
  } cases[] = {
      {AsyncsshMode::kClose, 3},
      {AsyncsshMode::kBannerClose, 3},
      {AsyncsshMode::kLongBanner, 3},
      {AsyncsshMode::kSilent, 1},  // a time-out is no reason to try again
  };
  // The silent peer never answers, and the 1500 ms second timing bounds how long that case waits.
  SetSessionTimings({std::chrono::milliseconds(0), std::chrono::milliseconds(1500)});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TempDir dir;
    // Each mode gets its own peer, so Connections() counts only this case's attempts.
    AsyncsshPeer peer(dir.path(), c.mode);
    ASSERT_TRUE(peer.ok()) << peer.error();
    StartRun r = Start(12, PasswordMailbox(peer, "u", ""));
    ASSERT_FALSE(r.session.ok());
    EXPECT_EQ(r.session.message().rfind("SSH negotiation failed. Error: ", 0), 0u)
        << r.session.message();
    EXPECT_EQ(peer.Connections(), c.connections);
    EXPECT_EQ(Count(r.log, "Starting tcp connection"), c.connections);
    // One warning comes before each retry. Three connections give two warnings, counting down
    // "remaining attempts 2" and then 1; the silent case gives none.
    const int warnings = c.connections - 1;
    EXPECT_EQ(Count(r.log, "\tWarning\t"), warnings) << r.log;
    if (warnings == 2) {
      EXPECT_NE(r.log.find("remaining attempts 2, next retry in 0 seconds"), std::string::npos);
      EXPECT_NE(r.log.find("remaining attempts 1, next retry in 0 seconds"), std::string::npos);
      // The final failure line carries the job and mailbox prefix.
      EXPECT_NE(r.log.find("[12] [MB1] SSH negotiation failed with error: "), std::string::npos);
    }
  }
}

// ---- Proxy tunnels ----

// A CONNECT proxy for one client that answers with the server's first bytes
// in the same write as its reply, and records the request.
class CoalescingProxy {
 public:
  // Listens on a loopback port chosen for it and serves a single client on its own thread.
  CoalescingProxy() {
    listen_ = testing::ListenOnLoopback(1, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ ends both the wait for a client and the relay. The join comes before the listening
  // socket is closed, because Serve still uses that socket.
  ~CoalescingProxy() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  // Read under mu_ because Serve writes request_ on its own thread.
  std::string request() {
    std::lock_guard l(mu_);
    return request_;
  }

 private:
  // Waits at most 100 ms for input, so the loop below sees stop_ within that time.
  static bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }
  void Serve() {
    // Polls until a client arrives or the destructor asks it to stop. With no client, the thread
    // ends without accepting.
    while (!stop_ && !Wait(listen_)) {
    }
    if (stop_) return;
    int client = accept(listen_, nullptr, nullptr);
    // The request is read one byte at a time up to the blank line, so nothing after the headers is
    // consumed.
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && recv(client, &c, 1, 0) == 1) req += c;
    {
      std::lock_guard l(mu_);
      request_ = req;
    }
    int target_port = std::atoi(req.substr(req.find(':') + 1).c_str());
    int server = testing::ConnectToLoopback(target_port);
    // The reply carries an extra header, so the client has to read past more than the status line.
    std::string first = "HTTP/1.1 200 Connection established\r\nX-Test: 1\r\n\r\n";
    // The server's identification line is read up to its '\n' and appended to the reply, so both
    // leave in the single send below.
    while (recv(server, &c, 1, 0) == 1) {  // the server's identification line
      first += c;
      if (c == '\n') break;
    }
    // MSG_NOSIGNAL turns a closed client into an error return instead of SIGPIPE.
    send(client, first.data(), first.size(), MSG_NOSIGNAL);
    // The rest of the session is relayed in both directions, and the relay is also given stop_.
    testing::PumpBothWays(client, server, &stop_);
    close(server);
    close(client);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string request_;  // guarded by mu_
};

class ProxySessionTest : public SshdSessionTest {
 protected:
  // Writes all the proxy settings under WriteRecords. A non-empty password is stored encrypted, as
  // the session code reads it; an empty one stays empty.
  void UseProxy(int port, const std::string& user, const std::string& password, bool tls,
                const std::string& address = "127.0.0.1") {
    auto l = WriteRecords();
    appConfig.ProxyAddress = address;
    appConfig.ProxyPort = port;
    appConfig.ProxyUser = user;
    appConfig.ProxyPassword = password.empty() ? "" : Stored(password);
    appConfig.ProxyTLSEnabled = tls;
  }
  // The suite's key mailbox, set to connect through the configured proxy.
  std::shared_ptr<Mailbox> ProxiedMailbox() {
    auto mb = KeyMailbox();
    mb->ConnectionByProxy = true;
    return mb;
  }
};

TEST_F(ProxySessionTest, ThroughTinyproxy) {
  TempDir dir;
  // A tinyproxy that requires these credentials.
  TinyproxyPeer proxy(dir.path(), "proxyuser", "Proxy99pass");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  struct Case {
    const char* what;
    std::string user, password;
    std::string error;  // empty: the session opens
  } cases[] = {
      {"right credentials", "proxyuser", "Proxy99pass", ""},
      {"no credentials", "", "", "unable to open proxy connection. Error: 407 Proxy Authentication Required"},
      {"wrong password", "proxyuser", "wrong", "unable to open proxy connection. Error: 401 Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the whole proxy configuration before its start.
    UseProxy(proxy.port(), c.user, c.password, false);
    StartRun r = Start(30, ProxiedMailbox(), Signer());
    if (c.error.empty()) {
      ASSERT_TRUE(r.session.ok()) << r.session.message() << r.log;
      EXPECT_TRUE(r.session->sftpClient->Stat(sshd_->root()).ok());
      EXPECT_NE(r.log.find(Format("[30] [MB1] Starting proxy connection to {127.0.0.1:%d} by proxy "
                                  "server {127.0.0.1:%d}...",
                                  sshd_->port(), proxy.port())),
                std::string::npos)
          << r.log;
    } else {
      EXPECT_EQ(r.session.message(), c.error);
      EXPECT_EQ(Count(r.log, "Starting proxy connection"), 1);  // not retried
    }
    // Neither the password nor its Basic form, "user:password" in Base64, may appear in the log.
    if (!c.password.empty()) {
      EXPECT_EQ(r.log.find(c.password), std::string::npos);
      EXPECT_EQ(r.log.find(Base64Encode(c.user + ":" + c.password)), std::string::npos);
    }
  }
}

TEST_F(ProxySessionTest, ReplyAndServerBannerInOneWrite) {
  CoalescingProxy proxy;
  UseProxy(proxy.port(), "onlyuser", "", false);
  StartRun r = Start(31, ProxiedMailbox(), Signer());
  // The session opens even though the 200 reply and the first SSH bytes arrived in one write.
  ASSERT_TRUE(r.session.ok()) << r.session.message() << r.log;
  EXPECT_TRUE(r.session->sftpClient->Stat(sshd_->root()).ok());
  // The request must be exactly this: CONNECT and Host name the target, followed by User-Agent and
  // the Basic credentials, and no other header.
  const std::string target = Format("127.0.0.1:%d", sshd_->port());
  // An empty password still sends the user name and the colon.
  EXPECT_EQ(proxy.request(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                 "\r\nUser-Agent: " + ClientName() +
                                 "\r\nProxy-Authorization: Basic " + Base64Encode("onlyuser:") +
                                 "\r\n\r\n");
}

TEST_F(ProxySessionTest, ProxyConnectionErrors) {
  TempDir dir;
  TinyproxyPeer proxy(dir.path());
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  // An empty scheme fails while the URL is parsed, before any dial. The message shows the URL
  // built from the target address and port.
  auto tunnel = ProxyConnection("", false, "127.0.0.1", proxy.port(), "", "", "127.0.0.1",
                                sshd_->port(), std::chrono::seconds(5));
  EXPECT_EQ(tunnel.message(), Format("parse \"://127.0.0.1:%d\": missing protocol scheme", sshd_->port()));
  qor::testing::ClosedPort closed;
  // With a scheme, the proxy address is dialled, and a closed proxy port gives a refused dial that
  // names that port, not the target's.
  tunnel = ProxyConnection("sftp", false, "127.0.0.1", closed.port(), "", "", "127.0.0.1",
                           sshd_->port(), std::chrono::seconds(5));
  EXPECT_EQ(tunnel.message(), Format("dial tcp 127.0.0.1:%d: Connection refused", closed.port()));
}

TEST_F(ProxySessionTest, OverTls) {
  TempDir dir;
  TinyproxyPeer proxy(dir.path(), "tlsuser", "Tls4pass");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  TestCertificates certs = MakeTestCertificates(dir.path());
  // stunnel accepts TLS with the test certificates and passes the plain stream on to tinyproxy.
  StunnelPeer tls(dir.path(), proxy.port(), certs);
  ASSERT_TRUE(tls.ok()) << tls.error();

  // Not trusted: the system's store does not know the test CA.
  UseProxy(tls.port(), "tlsuser", "Tls4pass", true, "localhost");
  StartRun refused = Start(40, ProxiedMailbox(), Signer());
  EXPECT_EQ(refused.session.message().rfind("unable to open proxy connection. Error: tls: ", 0), 0u)
      << refused.session.message();

  // Trusted through SSL_CERT_FILE.
  const char* saved = std::getenv("SSL_CERT_FILE");
  // The previous value is kept so the variable can be put back at the end, or removed if it was
  // unset.
  std::string saved_value = saved ? saved : "";
  // OpenSSL reads SSL_CERT_FILE for its default trust store, so the test CA is trusted for the
  // starts that follow.
  setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  UseProxy(tls.port(), "tlsuser", "Tls4pass", true, "localhost");
  {
    // The block closes the session before the next case.
    StartRun r = Start(41, ProxiedMailbox(), Signer());
    ASSERT_TRUE(r.session.ok()) << r.session.message() << r.log;
    // A few round trips through the relay.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(r.session->sftpClient->Stat(sshd_->root()).ok());
  }
  // The certificate names "localhost" only: the same proxy by its address
  // is refused, although its CA is trusted.
  UseProxy(tls.port(), "tlsuser", "Tls4pass", true, "127.0.0.1");
  StartRun wrong_name = Start(42, ProxiedMailbox(), Signer());
  EXPECT_NE(wrong_name.session.message().find("certificate verify failed"), std::string::npos)
      << wrong_name.session.message();
  // Restores the environment so later tests see the same trust store as before.
  if (saved) {
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// ---- Key files ----

TEST(AuthorizedKeysTest, FileTable) {
  TempDir dir;
  const std::string rsa = MakeKeyPair(dir.path(), "rsa", "rsa", false, "").public_line;
  const std::string ed = MakeKeyPair(dir.path(), "ed", "ed25519", false, "").public_line;
  // The Base64 part alone, for lines built by hand with other separators or another type field.
  const std::string rsa_b64 = rsa.substr(rsa.find(' ') + 1);
  const std::string ed_b64 = ed.substr(ed.find(' ') + 1);
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> hostnames;  // of the keys loaded
    std::string error;
  } cases[] = {
      {"empty file", "", {}, ""},
      {"LF lines", "h1:22 " + rsa + "\nh2:2222 " + ed + "\n", {"h1:22", "h2:2222"}, ""},
      {"CR LF lines, last without LF", "h1:22 " + rsa + "\r\nh2:22 " + ed, {"h1:22", "h2:22"}, ""},
      {"tab-separated line skipped", "h1:22\tssh-rsa\t" + rsa_b64 + "\nh2:22 " + ed + "\n", {"h2:22"}, ""},
      {"four fields skipped", "h1:22 " + rsa + " comment\n", {}, ""},
      {"two blanks skipped", "h1:22  " + rsa + "\n", {}, ""},
      {"trailing blank skipped", "h1:22 " + rsa + " \n", {}, ""},
      {"two fields skipped", rsa + "\n", {}, ""},
      {"type field not compared", "h1:22 ssh-ed25519 " + rsa_b64 + "\n", {"h1:22"}, ""},
      {"duplicates kept", "h:22 " + ed + "\nh:22 " + ed + "\n", {"h:22", "h:22"}, ""},
      {"bad key fails the load", "h1:22 " + ed + "\nh2:22 ssh-rsa AAAAnotakey\nh3:22 " + ed + "\n",
       {}, "unable to read authorized public key {h2:22}. Error: no key found"},
      {"comment of three words", "# known hosts\n", {}, "unable to read authorized public key {#}. Error: no key found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One file is rewritten for every case.
    WriteFile(dir.Join("authorized"), c.content);
    auto keys = LoadAuthorizedKeys(dir.Join("authorized"));
    if (!c.error.empty()) {
      // The error names the first field of the failing line. "# known hosts" has three fields, so
      // "#" is taken as a host name, with "known" as the type and "hosts" as the key, which does
      // not decode. A failed load returns no keys, not even those read before.
      EXPECT_EQ(keys.message(), c.error);
      continue;
    }
    ASSERT_TRUE(keys.ok()) << keys.message();
    std::vector<std::string> got;
    for (const AuthorizedKey& k : *keys) got.push_back(k.Hostname);
    EXPECT_EQ(got, c.hostnames);
  }
  // The type field says ed25519 but the key bytes are RSA: the key's own type wins.
  WriteFile(dir.Join("authorized"), "h1:22 ssh-ed25519 " + rsa_b64 + "\n");
  EXPECT_EQ(LoadAuthorizedKeys(dir.Join("authorized"))->at(0).Key.Type(), "ssh-rsa");
}

// Each ignored line is named once a day with its number and the reason; empty lines and comments pass in silence.
TEST(AuthorizedKeysTest, IgnoredLinesAreWarnedOnce) {
  TempDir dir;
  const std::string ed = MakeKeyPair(dir.path(), "ed", "ed25519", false, "").public_line;
  const std::string file = dir.Join("authorized");
  WriteFile(file, "h1:22 " + ed + " comment\n"  // 1
                  "\n"                           // 2
                  "#comment\n"                   // 3
                  "h2:22 " + ed + " \n"          // 4
                  "h3:22  " + ed + "\n"          // 5
                  "h4:22\t" + ed + "\n"          // 6
                  " h5:22 " + ed + "\n"          // 7
                  + ed + "\n"                    // 8
                  "h9:22 " + ed + "\n");
  const std::string head = "\tWarning\tAuthorized keys file {" + file + "}: line ";
  const char* const expected[] = {
      "1 ignored, more than three fields (address:port, key type, key)\n",
      "4 ignored, it ends with a blank\n",
      "5 ignored, two blanks in a row\n",
      "6 ignored, the fields are separated by a tab, not by one blank\n",
      "7 ignored, it begins with a blank\n",
      "8 ignored, fewer than three fields (address:port, key type, key)\n",
  };
  ::testing::internal::CaptureStdout();
  // Two loads in a row: each warning must appear only once across both.
  auto first = LoadAuthorizedKeys(file);
  auto second = LoadAuthorizedKeys(file);
  const std::string log = ::testing::internal::GetCapturedStdout();
  for (const auto* keys : {&first, &second}) {
    ASSERT_TRUE(keys->ok()) << keys->message();
    ASSERT_EQ((*keys)->size(), 1u);
    EXPECT_EQ((*keys)->at(0).Hostname, "h9:22");
  }
  // Each expected warning appears once, and the empty line and the comment give none.
  for (const char* line : expected) EXPECT_EQ(Count(log, head + line), 1) << log;
  // Six lines in all, so the second load printed nothing.
  EXPECT_EQ(Count(log, "\n"), 6) << log;
}

// An over-long line is skipped with a warning, and the keys after it still
// count; a read error names the line where the reading stopped.
TEST(AuthorizedKeysTest, LongLineIsSkippedAndReadErrorsAreNamed) {
  TempDir dir;
  const std::string ed = MakeKeyPair(dir.path(), "ed", "ed25519", false, "").public_line;
  const std::string file = dir.Join("authorized");
  WriteFile(file, "h1:22 " + ed + "\n" + std::string(70000, 'x') + "\nh2:22 " + ed + "\n");
  ::testing::internal::CaptureStdout();
  auto keys = LoadAuthorizedKeys(file);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(keys.ok()) << keys.message();
  // Both keys load: the long line is skipped, and reading does not stop there.
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->at(0).Hostname, "h1:22");
  EXPECT_EQ(keys->at(1).Hostname, "h2:22");
  EXPECT_NE(log.find("\tWarning\tAuthorized keys file {" + file + "}: line 2 ignored, longer than 65535 bytes\n"),
            std::string::npos)
      << log;

  // A folder opens but does not read.
  ::testing::internal::CaptureStdout();
  keys = LoadAuthorizedKeys(dir.path());
  log = ::testing::internal::GetCapturedStdout();
  // A read failure is a warning, not an error: the load succeeds with no keys.
  ASSERT_TRUE(keys.ok()) << keys.message();
  EXPECT_TRUE(keys->empty());
  EXPECT_NE(log.find("\tWarning\tAuthorized keys file {" + dir.path() +
                     "}: reading stopped at line 1. Error: read: Is a directory\n"),
            std::string::npos)
      << log;
}

TEST(AuthorizedKeysTest, PathPlaceholderAndMissingFile) {
  TempDir dir;
  // $Path in key file names expands to this folder while app_path lives.
  qor::testing::ScopedAppPath app_path(dir.path());
  WriteFile(dir.Join("keys.txt"), "");
  EXPECT_TRUE(LoadAuthorizedKeys("$Path/keys.txt").ok());

  // No file, no known keys: one information line names the file, once
  // however often the file is looked for (every job and session does).
  ::testing::internal::CaptureStdout();
  // Two lookups of the missing file. The single information line below proves the second lookup is
  // silent.
  auto none = LoadAuthorizedKeys("$Path/none.txt");
  EXPECT_TRUE(LoadAuthorizedKeys("$Path/none.txt").ok());
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Count(log, "\tInfo\tAuthorized keys file {" + dir.path() + "/none.txt} not found"), 1) << log;
  EXPECT_EQ(Count(log, "\n"), 1) << log;
  EXPECT_TRUE(LoadAuthorizedKeys("")->empty());  // none configured

  // Any other failure to open is still an error.
  EXPECT_EQ(LoadAuthorizedKeys("$Path/keys.txt/none.txt").message(),
            "unable to open authorized public key. Error: open " + dir.path() +
                "/keys.txt/none.txt: Not a directory");
}

TEST(PrivateKeyFileTest, Errors) {
  TempDir dir;
  KeyPair pair = MakeKeyPair(dir.path(), "k", "rsa", true, "secret1");
  EXPECT_TRUE(LoadPrivateKey(pair.private_path, Stored("secret1")).ok());
  // A passphrase that does not decrypt as stored text gets this message, distinct from the message
  // for a wrong passphrase.
  EXPECT_EQ(LoadPrivateKey(pair.private_path, "not-stored-text").message(),
            "invalid private key password");
  // A correctly stored but wrong passphrase reaches the key file and fails there.
  EXPECT_EQ(LoadPrivateKey(pair.private_path, Stored("other1")).message(),
            "unable to read private key. Error: decryption password incorrect");
  // An empty passphrase is not decrypted, so a protected key reports that it needs one.
  EXPECT_EQ(LoadPrivateKey(pair.private_path, "").message(),
            "unable to read private key. Error: this private key is passphrase protected");
  // A path below a regular file fails to open with "Not a directory". That is an error, unlike a
  // missing file, which gives no key.
  EXPECT_EQ(LoadPrivateKey(pair.private_path + "/none", "").message(),
            "unable to open private key file. Error: open " + pair.private_path + "/none: Not a directory");
}

// A key file that does not exist is no key, named in one warning line; so
// is a key that is not configured, without a line.
TEST(PrivateKeyFileTest, MissingFileIsNoKey) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  // A missing file still gives an empty key and one warning, even with a stored passphrase.
  auto none = LoadPrivateKey(dir.Join("none"), Stored("secret1"));
  // An unset path gives an empty key and prints nothing.
  auto unset = LoadPrivateKey("", "");
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(unset.ok()) << unset.message();
  EXPECT_TRUE(unset->empty());
  EXPECT_EQ(Count(log, "\tWarning\tPrivate key file {" + dir.Join("none") + "} not found"), 1) << log;
  // One line in all: the warning for the missing file.
  EXPECT_EQ(Count(log, "\n"), 1) << log;
}

}  // namespace
}  // namespace qor
