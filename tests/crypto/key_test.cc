#include "crypto/key.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>

#include "core/app.h"
#include "core/config.h"
#include "core/timeutil.h"
#include "core/file_system.h"
#include "crypto/crypt.h"
#include "support/application.h"
#include "support/recording_file_system.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::RunProgram;
using testing::TempDir;

// The modulus as "openssl rsa -modulus" prints it.
std::string ModulusLine(const RSAPrivateKey& key) {
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key.pkey(), OSSL_PKEY_PARAM_RSA_N, &n);
  char* hex = BN_bn2hex(n);
  std::string line = std::string("Modulus=") + hex + "\n";
  OPENSSL_free(hex);
  BN_free(n);
  return line;
}

// Writes a private key where the SSH tools accept it (owner-only mode).
std::string WritePrivate(const TempDir& dir, const std::string& pem) {
  std::string path = dir.Join("id");
  testing::WriteFile(path, pem);
  chmod(path.c_str(), 0600);
  return path;
}

class KeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto key = GenerateRSAPrivateKey(2048);
    ASSERT_TRUE(key.ok()) << key.message();
    key_ = new RSAPrivateKey(std::move(key).value());
  }
  static void TearDownTestSuite() { delete key_; }
  static RSAPrivateKey* key_;
};
RSAPrivateKey* KeyTest::key_ = nullptr;

TEST(KeyAlgorithmTest, TextsMapToModulusSizes) {
  for (const char* text : {"rsa-1024", "rsa-2048", "rsa-4096"}) {
    int bits = RSAKeyBits(text);
    auto key = GenerateRSAPrivateKey(bits);
    ASSERT_TRUE(key.ok()) << key.message();
    EXPECT_EQ(key->Bits(), bits) << text;
  }
  // Exact, case-sensitive texts only.
  for (const char* text : {"RSA-2048", "rsa-3072", "rsa2048", ""}) EXPECT_EQ(RSAKeyBits(text), 0) << text;
}

TEST_F(KeyTest, PlainPemReadsBackWithStandardTools) {
  auto pem = ExportRSAKeyToPEM(*key_, "");
  ASSERT_TRUE(pem.ok()) << pem.message();
  // Begin line, then straight into 64-character Base64 lines.
  EXPECT_TRUE(RE2::FullMatch(*pem, RE2("-----BEGIN RSA PRIVATE KEY-----\n"
                                                 "([A-Za-z0-9+/]{64}\n)+[A-Za-z0-9+/=]{1,64}\n"
                                                 "-----END RSA PRIVATE KEY-----\n")));
  TempDir dir;
  std::string path = WritePrivate(dir, *pem);
  auto check = RunProgram({"/usr/bin/openssl", "rsa", "-in", path, "-check", "-noout"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "RSA key ok\n");
  auto modulus = RunProgram({"/usr/bin/openssl", "rsa", "-in", path, "-modulus", "-noout"});
  EXPECT_EQ(modulus.out, ModulusLine(*key_));

  auto line = ExportRSAPublicKeyToSSH(*key_);
  ASSERT_TRUE(line.ok()) << line.message();
  auto derived = RunProgram({"/usr/bin/ssh-keygen", "-y", "-f", path});
  EXPECT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, *line + "\n");
}

TEST_F(KeyTest, EncryptedPemNeedsItsPassphrase) {
  auto pem = ExportRSAKeyToPEM(*key_, "pass word!");
  ASSERT_TRUE(pem.ok()) << pem.message();
  // The vector is written in lower-case hex.
  EXPECT_TRUE(RE2::PartialMatch(*pem, RE2("^-----BEGIN RSA PRIVATE KEY-----\n"
                                                 "Proc-Type: 4,ENCRYPTED\n"
                                                 "DEK-Info: AES-256-CBC,[0-9a-f]{32}\n\n"
                                                 "[A-Za-z0-9+/]{64}\n")))
      << *pem;
  TempDir dir;
  std::string path = WritePrivate(dir, *pem);
  auto right = RunProgram({"/usr/bin/openssl", "rsa", "-in", path, "-passin", "pass:pass word!", "-modulus",
                           "-noout"});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_EQ(right.out, ModulusLine(*key_));
  auto wrong = RunProgram({"/usr/bin/openssl", "rsa", "-in", path, "-passin", "pass:pass word", "-noout"});
  EXPECT_NE(wrong.status, 0);

  auto derived = RunProgram({"/usr/bin/ssh-keygen", "-y", "-P", "pass word!", "-f", path});
  EXPECT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, *ExportRSAPublicKeyToSSH(*key_) + "\n");

  // A fresh vector every time.
  EXPECT_NE(*pem, *ExportRSAKeyToPEM(*key_, "pass word!"));
}

TEST_F(KeyTest, PublicLineIsOneBareLine) {
  auto line = ExportRSAPublicKeyToSSH(*key_);
  ASSERT_TRUE(line.ok()) << line.message();
  ASSERT_TRUE(RE2::FullMatch(*line, RE2("ssh-rsa [A-Za-z0-9+/]+=*")));
  // The wire form starts with the length-prefixed text "ssh-rsa" and the
  // exponent 65537, which encode as "AAAAB3NzaC1yc2EAAAADAQAB".
  EXPECT_EQ(line->substr(8, 24), "AAAAB3NzaC1yc2EAAAADAQAB");
  // ssh-keygen reads the line as an RSA key of the right size.
  TempDir dir;
  testing::WriteFile(dir.Join("pub"), *line);
  auto info = RunProgram({"/usr/bin/ssh-keygen", "-l", "-f", dir.Join("pub")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.substr(0, 5), "2048 ");
  EXPECT_NE(info.out.find("(RSA)"), std::string::npos) << info.out;
}

// A key pair written at a fixed local time into a fresh application folder.
class CreateKeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_clock_ = SetClock(&clock_);
    mkdir(app_.Join("Keys").c_str(), 0755);
  }
  void TearDown() override { SetClock(previous_clock_); }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  TempDir app_;
  testing::ScopedAppPath app_path_{app_.path()};
  FakeClock clock_{Time::Date(2024, 1, 31, 8, 15, 2, 123456789, Zone::Local())};
  Clock* previous_clock_ = nullptr;
};

TEST_F(CreateKeyPairTest, WritesBothFilesUnderOneStamp) {
  std::string keys = app_.Join("Keys");
  KeyPairResult r = CreateKeyPair("rsa-1024", "", keys, nullptr);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.private_key_file, keys + "/20240131081502.123-rsa-1024-key.txt");
  EXPECT_EQ(r.public_key_file, keys + "/20240131081502.123-rsa-1024-pub.txt");
  // The private key is kept from other users; the public one is not.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(Mode(r.private_key_file), 0600u);
  EXPECT_EQ(Mode(r.public_key_file), 0755 & ~mask);

  EXPECT_EQ(testing::ReadFile(r.public_key_file), r.public_key);
  auto derived = RunProgram({"/usr/bin/ssh-keygen", "-y", "-f", r.private_key_file});
  EXPECT_EQ(derived.out, r.public_key + "\n") << derived.err;

  // Pairs made in the same millisecond take the next free stamps and leave
  // the first pair as it was.
  std::string first = testing::ReadFile(r.private_key_file);
  KeyPairResult second = CreateKeyPair("rsa-1024", "", keys, nullptr);
  KeyPairResult third = CreateKeyPair("rsa-1024", "", keys, nullptr);
  ASSERT_TRUE(second.status.ok()) << second.status.message();
  ASSERT_TRUE(third.status.ok()) << third.status.message();
  EXPECT_EQ(second.private_key_file, keys + "/20240131081502.124-rsa-1024-key.txt");
  EXPECT_EQ(second.public_key_file, keys + "/20240131081502.124-rsa-1024-pub.txt");
  EXPECT_EQ(third.private_key_file, keys + "/20240131081502.125-rsa-1024-key.txt");
  EXPECT_EQ(testing::ReadFile(r.private_key_file), first);
  EXPECT_EQ(testing::ReadFile(r.public_key_file), r.public_key);
  EXPECT_EQ(testing::ReadFile(second.public_key_file), second.public_key);
  EXPECT_EQ(Mode(second.private_key_file), 0600u);
}

// Both files are written and synced, and the folder that names them is
// synced, before the pair is handed on.
TEST_F(CreateKeyPairTest, FilesAndTheirFolderAreOnTheDiskFirst) {
  testing::RecordingFileSystem fs;
  ScopedFileSystem installed(fs);
  const std::string keys = app_.Join("Keys");
  KeyPairResult r = CreateKeyPair("rsa-1024", "", keys, nullptr);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  const std::string key = "20240131081502.123-rsa-1024-key.txt", pub = "20240131081502.123-rsa-1024-pub.txt";
  EXPECT_EQ(fs.In(keys), (testing::Steps{{"write", key}, {"sync", key}, {"write", pub}, {"sync", pub},
                                         {"sync folder", "."}}));
}

TEST_F(CreateKeyPairTest, BecomesConfiguredKeyWithPathPlaceholder) {
  TempDir outside;
  struct Case {
    const char* what;
    std::string folder;
    std::string passphrase;
    std::string stored_key;
  };
  const Case cases[] = {
      {"keys folder in the application folder", app_.Join("Keys"), "secret",
       "$Path/Keys/20240131081502.123-rsa-1024-key.txt"},
      {"folder elsewhere, no passphrase", outside.path(), "",
       outside.path() + "/20240131081502.123-rsa-1024-key.txt"},
  };
  for (const Case& c : cases) {
    Config config;
    config.PrivateKeyPassword = "old";
    KeyPairResult r = CreateKeyPair("rsa-1024", c.passphrase, c.folder, &config);
    ASSERT_TRUE(r.status.ok()) << c.what << ": " << r.status.message();
    EXPECT_EQ(config.PrivateKey, c.stored_key) << c.what;
    EXPECT_EQ(ExpandPath(config.PrivateKey), r.private_key_file) << c.what;
    if (c.passphrase.empty()) {
      EXPECT_EQ(config.PrivateKeyPassword, "") << c.what;
    } else {
      auto password = Decrypt(config.PrivateKeyPassword, MachineKey());
      ASSERT_TRUE(password.ok()) << password.message();
      EXPECT_EQ(*password, c.passphrase) << c.what;
      // The file is protected with that passphrase.
      auto check = RunProgram({"/usr/bin/ssh-keygen", "-y", "-P", c.passphrase, "-f", r.private_key_file});
      EXPECT_EQ(check.out, r.public_key + "\n") << check.err;
    }
  }
}

TEST_F(CreateKeyPairTest, StopsAtTheFailingStep) {
  std::string keys = app_.Join("Keys");
  // The public file's name is taken by a folder: its write fails.
  mkdir((keys + "/20240131081502.123-rsa-1024-pub.txt").c_str(), 0755);
  // A keys folder inside a folder that every account may write: another
  // account could swap it for a link to a place of its choosing.
  const std::string open = app_.Join("open");
  mkdir(open.c_str(), 0755);
  chmod(open.c_str(), 0777);
  mkdir((open + "/Keys").c_str(), 0755);
  struct Case {
    const char* what;
    std::string algorithm;
    std::string folder;
    KeyPairStep step;
    std::string error;
    bool private_written;
  };
  const Case cases[] = {
      {"unknown algorithm", "rsa-3072", keys, KeyPairStep::kGenerate, "unsupported algorithm {rsa-3072}", false},
      {"missing folder", "rsa-1024", app_.Join("missing"), KeyPairStep::kWritePrivateKey,
       "open " + app_.Join("missing") + "/20240131081502.123-rsa-1024-key.txt: No such file or directory", false},
      {"public name taken", "rsa-1024", keys, KeyPairStep::kWritePublicKey,
       "open " + keys + "/20240131081502.123-rsa-1024-pub.txt: Is a directory", true},
      {"redirectable folder", "rsa-1024", open + "/Keys", KeyPairStep::kWritePrivateKey,
       "folder {" + open + "/Keys} is refused: every account may rename entries in {" + open +
           "} (writable by all, no sticky bit); to mend: chmod o-w " + open,
       false},
  };
  for (const Case& c : cases) {
    Config config;
    config.PrivateKey = "unchanged";
    KeyPairResult r = CreateKeyPair(c.algorithm, "", c.folder, &config);
    EXPECT_EQ(r.failed_step, c.step) << c.what;
    EXPECT_EQ(r.status.message(), c.error) << c.what;
    EXPECT_EQ(testing::Exists(c.folder + "/20240131081502.123-" + c.algorithm + "-key.txt"), c.private_written)
        << c.what;
    EXPECT_EQ(config.PrivateKey, "unchanged") << c.what;
  }
}

}  // namespace
}  // namespace qor
