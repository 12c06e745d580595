#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;

TEST(SecretTest, SameSecret) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"s3cret", "s3cret", true},
      {"", "", true},
      {"s3cret", "s3creT", false},   // same length, last byte differs
      {"s3cret", "s3cret!", false},  // one a prefix of the other
      {"", "s3cret", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // bytes after a zero count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameSecret(c.a, c.b), c.same) << "[" << c.a << "] [" << c.b << "]";
  }
}

TEST(SecretTest, ReadSecretFileReadsLikeReadWholeFile) {
  TempDir dir;
  testing::WriteFile(dir.Join("key.pem"), "-----BEGIN KEY-----\n");
  EXPECT_EQ(*ReadSecretFile(dir.Join("key.pem"), FinalLink::kFollow), "-----BEGIN KEY-----\n");
  Result<std::string> missing = ReadSecretFile(dir.Join("missing"), FinalLink::kFollow);
  EXPECT_TRUE(missing.status().IsNotFound());
  EXPECT_EQ(missing.message(), "open " + dir.Join("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace qor
