// The SSH/SFTP wrapper against real servers: handshake failures, keys,
// the SFTP operations the transfer engine uses, and the watchdog.
#include "ssh/ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor::ssh {
namespace {

using qor::testing::AsyncsshMode;
using qor::testing::AsyncsshPeer;
using qor::testing::KeyPair;
using Socket = qor::testing::LoopbackConnection;
using qor::testing::MakeKeyPair;
using qor::testing::ReadFile;
using qor::testing::SshdPeer;
using qor::testing::TempDir;
using qor::testing::WriteFile;

std::string RandomBytes(size_t n) {
  std::string data(n, '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// Everything ReadAll delivers, read through a buffer of buffer_size bytes.
Result<std::string> ReadWhole(File& f, size_t buffer_size) {
  std::string got;
  std::string buffer(buffer_size, '\0');
  Status s = f.ReadAll(buffer, [&](std::string_view d) {
    got.append(d);
    return Status::OK();
  });
  if (!s.ok()) return s;
  return got;
}

// An SFTP session as "alice" (password "pw1") at an asyncssh peer; fields
// in the order they must be destroyed in reverse.
struct AliceSftp {
  Socket sock;
  std::unique_ptr<Client> client;
  std::unique_ptr<Sftp> sftp;

  AliceSftp(const AsyncsshPeer& peer, std::chrono::milliseconds timeout) : sock(peer.port()) {
    auto c = Client::Connect(sock.fd(), {"alice", "", "", timeout});
    EXPECT_TRUE(c.ok()) << c.message();
    if (!c.ok()) return;
    client = std::move(*c);
    auto auth = client->AuthenticatePassword("pw1");
    EXPECT_TRUE(auth.ok() && *auth == AuthResult::kSuccess);
    auto f = client->StartSftp();
    EXPECT_TRUE(f.ok()) << f.message();
    if (f.ok()) sftp = std::move(*f);
  }
};

TEST(SshClientTest, HandshakeFailuresAreClassified) {
  struct Case {
    AsyncsshMode mode;
    HandshakeFailure want;
    const char* message = nullptr;  // the error's text, when it is ours
  } cases[] = {
      {AsyncsshMode::kClose, HandshakeFailure::kClosed},          // hangs up at once
      {AsyncsshMode::kBannerClose, HandshakeFailure::kClosed},    // hangs up after its banner
      {AsyncsshMode::kLongBanner, HandshakeFailure::kBannerTooLong},
      // Times out: connected, but no identification line came.
      {AsyncsshMode::kSilent, HandshakeFailure::kOther, "connected but no SSH banner within 700 ms"},
      {AsyncsshMode::kLinesBeforeBanner, HandshakeFailure::kOther, "connected but no SSH banner within 700 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TempDir dir;
    AsyncsshPeer peer(dir.path(), c.mode);
    ASSERT_TRUE(peer.ok()) << peer.error();
    Socket sock(peer.port());
    ASSERT_GE(sock.fd(), 0);
    HandshakeFailure failure = HandshakeFailure::kNone;
    auto client = Client::Connect(sock.fd(), {"user", "", "", std::chrono::milliseconds(700)},
                                  &failure);
    EXPECT_FALSE(client.ok());
    EXPECT_FALSE(client.message().empty());
    if (c.message != nullptr) {
      EXPECT_EQ(client.message(), c.message);
    }
    EXPECT_EQ(failure, c.want) << client.message();
    // The caller's descriptor is the caller's to close.
    EXPECT_TRUE(sock.open());
  }
}

TEST(PrivateKeyTest, FormatsAndPassphrases) {
  TempDir dir;
  KeyPair pem = MakeKeyPair(dir.path(), "pem", "rsa", true, "secret1");
  KeyPair pem_plain = MakeKeyPair(dir.path(), "pem_plain", "rsa", true, "");
  KeyPair openssh = MakeKeyPair(dir.path(), "openssh", "rsa", false, "secret1");
  KeyPair ed25519 = MakeKeyPair(dir.path(), "ed25519", "ed25519", false, "");
  struct Case {
    std::string file, passphrase, error;  // error empty: parses
    std::string public_line;
  } cases[] = {
      {pem.private_path, "secret1", "", pem.public_line},  // legacy-encrypted PEM
      {pem_plain.private_path, "", "", pem_plain.public_line},
      {openssh.private_path, "secret1", "", openssh.public_line},
      {ed25519.private_path, "", "", ed25519.public_line},
      {pem.private_path, "wrong", "decryption password incorrect", ""},
      {openssh.private_path, "wrong", "decryption password incorrect", ""},
      {pem.private_path, "", "this private key is passphrase protected", ""},
      {openssh.private_path, "", "this private key is passphrase protected", ""},
      {ed25519.private_path, "secret1", "not an encrypted key", ""},
      {pem.private_path + ".pub", "", "no key found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.passphrase);
    auto key = PrivateKey::Parse(ReadFile(c.file), c.passphrase);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.message();
      EXPECT_EQ(key->Public().Type() + " " + key->Public().Base64(), c.public_line);
    } else {
      EXPECT_EQ(key.message(), c.error);
    }
  }
}

TEST(PublicKeyTest, ParsesTheTypeTheKeyCarries) {
  TempDir dir;
  KeyPair rsa = MakeKeyPair(dir.path(), "rsa", "rsa", false, "");
  std::string b64 = rsa.public_line.substr(rsa.public_line.find(' ') + 1);
  auto key = PublicKey::FromBase64(b64);
  ASSERT_TRUE(key.ok()) << key.message();
  EXPECT_EQ(key->Type(), "ssh-rsa");
  EXPECT_EQ(key->Base64(), b64);
  EXPECT_EQ(key->HostKeyAlgorithms(), "rsa-sha2-512,rsa-sha2-256");
  EXPECT_FALSE(PublicKey::FromBase64("b").ok());               // not Base64
  EXPECT_FALSE(PublicKey::FromBase64("AAAAB3Nz").ok());        // cut short
  EXPECT_FALSE(PublicKey::FromBase64(b64.substr(0, 40)).ok());  // truncated key
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    KeyPair key = MakeKeyPair(dir_.path(), "client", "ed25519", false, "");
    sshd_.Authorize(key.public_line);
    auto signer = PrivateKey::Parse(ReadFile(key.private_path), "");
    ASSERT_TRUE(signer.ok()) << signer.message();
    sock_ = std::make_unique<Socket>(sshd_.port());
    auto client = Client::Connect(sock_->fd(), {sshd_.user(), "127.0.0.1", "", std::chrono::seconds(20)});
    ASSERT_TRUE(client.ok()) << client.message();
    client_ = std::move(*client);
    auto auth = client_->AuthenticatePublicKey(*signer);
    ASSERT_TRUE(auth.ok()) << auth.message();
    ASSERT_EQ(*auth, AuthResult::kSuccess);
    auto sftp = client_->StartSftp();
    ASSERT_TRUE(sftp.ok()) << sftp.message();
    sftp_ = std::move(*sftp);
  }
  void TearDown() override {
    sftp_.reset();
    client_.reset();
    sock_.reset();
  }
  std::string Remote(const std::string& name) { return sshd_.root() + "/" + name; }

  TempDir dir_;
  SshdPeer sshd_{dir_.path()};
  std::unique_ptr<Socket> sock_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Sftp> sftp_;
};

TEST_F(SftpTest, WriteThenReadAllRoundTrips) {
  // Empty, exactly one packet, and more packets than requests in flight
  // with a short tail.
  for (size_t size : {size_t{0}, kSftpPacket, kSftpPacket * 130 + 123}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size);
    {
      auto f = sftp_->Open(Remote("f.bin"), O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_TRUE(f.ok()) << f.message();
      ASSERT_TRUE((*f)->Write(data).ok());
      ASSERT_TRUE((*f)->Close().ok());
    }
    EXPECT_TRUE(ReadFile(Remote("f.bin")) == data);
    auto f = sftp_->Open(Remote("f.bin"), O_RDONLY);
    ASSERT_TRUE(f.ok()) << f.message();
    auto got = ReadWhole(**f, kSftpPacket * 3);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }
  // The session is still in order after the reads.
  EXPECT_TRUE(sftp_->Stat(Remote("f.bin")).ok());
}

TEST_F(SftpTest, WritesInFlightAcrossCallsArriveInOrder) {
  // Pieces of every size around a request's, sent by many calls; another
  // request between them first collects the answers of the writes in flight.
  const std::string data = RandomBytes(kSftpPacket * (kSftpWritesInFlight + 10));
  auto f = sftp_->Open(Remote("pieces.bin"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f.ok()) << f.message();
  size_t at = 0;
  for (size_t n = 1; at < data.size(); n = n * 3 % (kSftpPacket * 2 + 7) + 1) {
    n = std::min(n, data.size() - at);
    ASSERT_TRUE((*f)->Write(std::string_view(data).substr(at, n)).ok());
    at += n;
    if (at > data.size() / 2 && at - n <= data.size() / 2) {
      EXPECT_TRUE(sftp_->Stat(Remote("pieces.bin")).ok());
    }
  }
  ASSERT_TRUE((*f)->Flush().ok());
  EXPECT_TRUE(ReadFile(Remote("pieces.bin")) == data);
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_TRUE(ReadFile(Remote("pieces.bin")) == data);
}

TEST_F(SftpTest, RefusedWriteFailsFlushAndKeepsTheSession) {
  WriteFile(Remote("ro.bin"), "abc");
  auto f = sftp_->Open(Remote("ro.bin"), O_RDONLY);
  ASSERT_TRUE(f.ok()) << f.message();
  // The server refuses writes to a handle opened for reading; the answer
  // comes later, at the latest with Flush, and sticks.
  Status s = (*f)->Write(RandomBytes(kSftpPacket * 3));
  if (s.ok()) s = (*f)->Flush();
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE((*f)->Write("x").ok());
  EXPECT_FALSE((*f)->Close().ok());
  EXPECT_EQ(ReadFile(Remote("ro.bin")), "abc");
  EXPECT_TRUE(sftp_->Stat(Remote("ro.bin")).ok());
}

TEST_F(SftpTest, SinkErrorStopsTheRead) {
  WriteFile(Remote("big"), RandomBytes(kSftpPacket * 10));
  auto f = sftp_->Open(Remote("big"), O_RDONLY);
  ASSERT_TRUE(f.ok());
  std::string buffer(kSftpPacket, '\0');
  Status s = (*f)->ReadAll(buffer, [](std::string_view) { return Status::Error("disk full"); });
  EXPECT_EQ(s.message(), "disk full");
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_TRUE(sftp_->Stat(Remote("big")).ok());
}

TEST_F(SftpTest, FolderOperations) {
  ASSERT_TRUE(sftp_->Mkdir(Remote("in")).ok());
  WriteFile(Remote("in/a.txt"), "abc");
  WriteFile(Remote("in/b.txt"), "");

  auto list = sftp_->ReadDir(Remote("in"));
  ASSERT_TRUE(list.ok()) << list.message();
  std::vector<std::string> names;
  for (const FileAttributes& e : *list) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));  // no "." or ".."

  auto st = sftp_->Stat(Remote("in/a.txt"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 3);
  EXPECT_TRUE(st->is_regular);
  EXPECT_GT(st->mtime, 0);
  EXPECT_TRUE(sftp_->Stat(Remote("in"))->is_dir);

  EXPECT_TRUE(sftp_->Rename(Remote("in/a.txt"), Remote("in/c.txt")).ok());
  EXPECT_FALSE(sftp_->Rename(Remote("in/c.txt"), Remote("in/b.txt")).ok());  // no overwrite
  EXPECT_TRUE(sftp_->Remove(Remote("in/c.txt")).ok());

  Status missing = sftp_->Remove(Remote("in/c.txt"));
  EXPECT_TRUE(missing.IsNotFound()) << missing.message();
  EXPECT_TRUE(sftp_->Stat(Remote("nothing")).status().IsNotFound());
  EXPECT_TRUE(sftp_->ReadDir(Remote("nothing")).status().IsNotFound());
  EXPECT_TRUE(sftp_->Open(Remote("nothing"), O_RDONLY).status().IsNotFound());
}

TEST_F(SftpTest, ReadWholeTakesTheServersSizeWhateverTheHint) {
  // The hint only lets the first reads go out before the server has given
  // the size: none, too small or too large, the read takes the file as the
  // server gives it, and the session stays in order.
  const std::string data = RandomBytes(kSftpPacket * 3 + 5);
  WriteFile(Remote("h.bin"), data);
  const uint64_t size = data.size();
  for (uint64_t hint : {uint64_t{0}, size, uint64_t{1}, size - 100, size + 1, uint64_t{kSftpPacket} * 200}) {
    SCOPED_TRACE(hint);
    auto f = sftp_->Open(Remote("h.bin"), O_RDONLY);
    ASSERT_TRUE(f.ok()) << f.message();
    std::string got, buffer(kSftpPacket * 2, '\0');
    auto report = (*f)->ReadWhole(hint, buffer, [&](std::string_view d) {
      got.append(d);
      return Status::OK();
    });
    ASSERT_TRUE(report.ok()) << report.message();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(report->at_start.size, static_cast<int64_t>(size));
    EXPECT_TRUE(report->has_end);
    EXPECT_EQ(report->at_end.size, static_cast<int64_t>(size));
    EXPECT_FALSE(report->more);
    EXPECT_TRUE((*f)->Close().ok());
  }
  EXPECT_TRUE(sftp_->Stat(Remote("h.bin")).ok());
}

TEST(SftpReadAllTest, ShortRepliesAreRequestedAgain) {
  // The server answers some reads with fewer bytes than asked, while many
  // requests are in flight; the rest of each range is requested again.
  TempDir dir;
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kShortReads, "alice", "pw1");
  ASSERT_TRUE(peer.ok()) << peer.error();
  AliceSftp session(peer, std::chrono::seconds(20));
  ASSERT_TRUE(session.sftp);
  Sftp* sftp = session.sftp.get();
  const std::string data = RandomBytes(kSftpPacket * (kSftpReadsInFlight + 40) + 77);
  WriteFile(peer.root() + "/big", data);
  auto f = sftp->Open("/big", O_RDONLY);
  ASSERT_TRUE(f.ok()) << f.message();
  auto got = ReadWhole(**f, kSftpPacket * 2);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_TRUE(sftp->Stat("/big").ok());
}

TEST(SftpWatchdogTest, FrozenServerEndsTheBlockedCall) {
  TempDir dir;
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kSftp, "alice", "pw1");
  ASSERT_TRUE(peer.ok()) << peer.error();
  AliceSftp session(peer, std::chrono::milliseconds(800));
  ASSERT_TRUE(session.sftp);
  Sftp* sftp = session.sftp.get();
  ASSERT_TRUE(sftp->Stat("/").ok());

  kill(peer.pid(), SIGSTOP);
  auto st = sftp->Stat("/");
  kill(peer.pid(), SIGCONT);
  EXPECT_EQ(st.message(), "the server did not answer for 800 ms");

  // An upload to the frozen server fails the same way, not as a connection
  // closed by the server.
  kill(peer.pid(), SIGCONT);
  AliceSftp writer(peer, std::chrono::milliseconds(800));
  ASSERT_TRUE(writer.sftp);
  auto f = writer.sftp->Open("/frozen.bin", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(f.ok()) << f.message();
  kill(peer.pid(), SIGSTOP);
  Status w = (*f)->Write(std::string(8 << 20, 'x'));
  if (w.ok()) w = (*f)->Flush();
  kill(peer.pid(), SIGCONT);
  EXPECT_EQ(w.message(), "the server did not answer for 800 ms");
}

// Replies that no honest server sends: the error says what the server said
// or what was wrong, not only "failure".
TEST(SftpRepliesTest, ErrorsNameTheCause) {
  struct Case {
    AsyncsshMode mode;
    const char* operation;  // "sync", "list", "stat", "read"
    std::string message;    // the error's text, or its start (ending in "...")
  } cases[] = {
      {AsyncsshMode::kFailingFsync, "sync", "failure: fsync: disk array degraded"},
      {AsyncsshMode::kBadReplyId, "list", "Unknown request ID 1002"},
      {AsyncsshMode::kHugeNameCount, "list", "the server's listing reply claims 4294967295 names in ..."},
      {AsyncsshMode::kHugePacket, "list",
       "reply too large: the server announced 268435456 bytes, more than the 262144 that the request allows"},
      {AsyncsshMode::kHugePacket, "stat",
       "reply too large: the server announced 268435456 bytes, more than the 262144 that the request allows"},
      {AsyncsshMode::kHugePacket, "read",
       "reply too large: the server announced 268435456 bytes, more than the 32777 that the request allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + std::string(" ") + std::to_string(static_cast<int>(c.mode)));
    TempDir dir;
    AsyncsshPeer peer(dir.path(), c.mode, "alice", "pw1");
    ASSERT_TRUE(peer.ok()) << peer.error();
    WriteFile(peer.root() + "/a.txt", "abc");
    AliceSftp session(peer, std::chrono::seconds(20));
    ASSERT_TRUE(session.sftp);
    Status s;
    const std::string op = c.operation;
    if (op == "list") {
      s = session.sftp->ReadDir("/").status();
    } else if (op == "stat") {
      s = session.sftp->Stat("/a.txt").status();
    } else {
      auto f = session.sftp->Open("/a.txt", op == "sync" ? O_WRONLY : O_RDONLY);
      ASSERT_TRUE(f.ok()) << f.message();
      char buf[16];
      s = op == "sync" ? (*f)->Sync().status() : (*f)->Read(buf, sizeof buf).status();
    }
    ASSERT_FALSE(s.ok());
    if (c.message.ends_with("...")) {
      EXPECT_EQ(s.message().rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << s.message();
    } else {
      EXPECT_EQ(s.message(), c.message);
    }
  }
}

// A reply announced as 256 MiB is refused before it is held: eight sessions
// at once add a few MiB to the resident size, not eight times 256 MiB.
TEST(SftpRepliesTest, HugePacketsTakeNoMemory) {
  TempDir dir;
  AsyncsshPeer peer(dir.path(), AsyncsshMode::kHugePacket, "alice", "pw1");
  ASSERT_TRUE(peer.ok()) << peer.error();
  WriteFile(peer.root() + "/a.txt", "abc");
  qor::testing::ResidentPeak peak;
  std::vector<std::thread> sessions;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    sessions.emplace_back([&] {
      AliceSftp session(peer, std::chrono::seconds(20));
      if (!session.sftp) return;
      auto f = session.sftp->Open("/a.txt", O_RDONLY);
      if (!f.ok()) return;
      std::string buffer(kSftpPacket * 4, '\0');
      Status s = (*f)->ReadAll(buffer, [](std::string_view) { return Status::OK(); });
      if (s.message().rfind("reply too large: ", 0) == 0) ++refused;
    });
  }
  for (std::thread& t : sessions) t.join();
  EXPECT_EQ(refused, 8);
  EXPECT_LT(peak.GrowthKiB(), 32 * 1024);
}

}  // namespace
}  // namespace qor::ssh
