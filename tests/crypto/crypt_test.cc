#include "crypto/crypt.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/base64.h"

namespace qor {
namespace {

TEST(CryptTest, RoundTripAndLengths) {
  struct Case {
    std::string secret;
    size_t length;
  } cases[] = {
      {"", 40},
      {"0123456789", 52},
      {std::string("\0\xff\n", 3), 44},
  };
  for (const auto& c : cases) {
    Result<std::string> a = Encrypt(c.secret, "pass");
    Result<std::string> b = Encrypt(c.secret, "pass");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), c.length);
    EXPECT_NE(*a, *b);  // a fresh nonce every time
    for (const std::string& text : {*a, *b}) {
      Result<std::string> plain = Decrypt(text, "pass");
      ASSERT_TRUE(plain.ok()) << plain.message();
      EXPECT_EQ(*plain, c.secret);
    }
  }
}

TEST(CryptTest, DecryptFailures) {
  const std::string sealed = *Encrypt("secret", "right");
  std::string altered = sealed;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  std::string unpadded = *Encrypt("x", "right");  // 29 bytes: one "=" of padding
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();

  struct Case {
    std::string text, key, error;
  } cases[] = {
      {"", "any", ""},  // no secret
      {sealed, "wrong", "cipher: message authentication failed"},
      {altered, "right", "cipher: message authentication failed"},
      {Base64Encode("12345"), "right", "crypt: text too short"},
      {Base64Encode("123456789012345"), "right", "cipher: message authentication failed"},
      {unpadded, "right", "illegal base64 data at input byte 39"},
      {"not base64!", "right", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = Decrypt(c.text, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "");
    } else {
      EXPECT_EQ(r.message(), c.error) << c.text;
    }
  }
}

TEST(CryptTest, CreateHashIsSha256) {
  const std::string h = CreateHash("abc");
  ASSERT_EQ(h.size(), 32u);
  EXPECT_EQ(Base64Encode(h), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(CryptTest, MapToString) {
  EXPECT_EQ(MapToString({}), "");
  EXPECT_EQ(MapToString({{0, "a"}, {2, "c"}}), "a");  // reads positions 0 and 1 only
  EXPECT_EQ(MapToString({{1, "b"}, {0, "a"}, {-1, "x"}}), "ab");
  EXPECT_EQ(MapToString({{2, "c"}, {1, "b"}, {0, "a"}}), "abc");
}

TEST(CryptTest, MachineKeySetting) {
  unsetenv("QOR_MACHINE_KEY");
  const std::string built_in = MachineKey();
  EXPECT_EQ(built_in.size(), 64u);
  EXPECT_EQ(MachineKey(), built_in);

  setenv("QOR_MACHINE_KEY", "", 1);
  EXPECT_EQ(MachineKey(), built_in);  // empty counts as not set
  setenv("QOR_MACHINE_KEY", "site key", 1);
  EXPECT_EQ(MachineKey(), "site key");
  const std::string stored = *Encrypt("pw", MachineKey());
  unsetenv("QOR_MACHINE_KEY");
  EXPECT_FALSE(Decrypt(stored, MachineKey()).ok());
}

}  // namespace
}  // namespace qor
