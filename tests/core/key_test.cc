#include "core/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <regex>
#include <string>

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
  EXPECT_TRUE(std::regex_match(*pem, std::regex("-----BEGIN RSA PRIVATE KEY-----\n"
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
  EXPECT_TRUE(std::regex_search(*pem, std::regex("^-----BEGIN RSA PRIVATE KEY-----\n"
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
  ASSERT_TRUE(std::regex_match(*line, std::regex("ssh-rsa [A-Za-z0-9+/]+=*")));
  // The wire form starts with the length-prefixed text "ssh-rsa", which
  // encodes as "AAAAB3NzaC1yc2E".
  EXPECT_EQ(line->substr(8, 15), "AAAAB3NzaC1yc2E");
  // ssh-keygen reads the line as an RSA key of the right size.
  TempDir dir;
  testing::WriteFile(dir.Join("pub"), *line);
  auto info = RunProgram({"/usr/bin/ssh-keygen", "-l", "-f", dir.Join("pub")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.substr(0, 5), "2048 ");
  EXPECT_NE(info.out.find("(RSA)"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace qor
