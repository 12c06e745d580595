// Key pairs written by CreateKeyPair log in at a real OpenSSH server through
// the program's own SSH client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "crypto/key.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "ssh/ssh.h"

namespace qor {
namespace {

using testing::ReadFile;
using testing::SshdPeer;
using testing::TempDir;

TEST(KeyLoginTest, WrittenKeysLogIn) {
  TempDir dir;
  SshdPeer sshd(dir.path());
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  const std::string folder = dir.Join("keys");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // Two keys are written into the same folder, one without a passphrase and one with. Each is
  // authorized with sshd before its own login.
  for (const std::string passphrase : {"", "key pass"}) {
    SCOPED_TRACE(passphrase);
    KeyPairResult pair = CreateKeyPair("rsa-2048", passphrase, folder, nullptr);
    ASSERT_TRUE(pair.status.ok()) << pair.status.message();
    sshd.Authorize(ReadFile(pair.public_key_file));

    // The private key is parsed back from the file with the same passphrase, so the login checks
    // the file format that CreateKeyPair writes, not just a key held in memory.
    auto signer = ssh::PrivateKey::Parse(ReadFile(pair.private_key_file), passphrase);
    ASSERT_TRUE(signer.ok()) << signer.message();
    testing::LoopbackConnection conn(sshd.port());
    ASSERT_GE(conn.fd(), 0);
    // The SSH client runs over a loopback socket that the test opened itself, with a 20-second
    // limit.
    auto client = ssh::Client::Connect(conn.fd(), {sshd.user(), "127.0.0.1", "", std::chrono::seconds(20)});
    ASSERT_TRUE(client.ok()) << client.message();
    auto auth = (*client)->AuthenticatePublicKey(*signer);
    ASSERT_TRUE(auth.ok()) << auth.message();
    // The server's log is added to the failure message only when authentication ends in anything
    // other than success.
    EXPECT_EQ(*auth, ssh::AuthResult::kSuccess) << sshd.Log();
  }
}

}  // namespace
}  // namespace qor
