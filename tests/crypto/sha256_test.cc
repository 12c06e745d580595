#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;

TEST(Sha256Test, FileSha256) {
  TempDir dir;
  testing::WriteFile(dir.Join("f"), "abc");
  EXPECT_EQ(*FileSha256(dir.Join("f")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileSha256(dir.Join("missing")).message(), "open " + dir.Join("missing") + ": No such file or directory");
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  Result<Sha256> sha256 = Sha256::Start();
  ASSERT_TRUE(sha256.ok());
  sha256->Update("a");
  sha256->Update("");
  sha256->Update("bc");
  const Sha256::Digest digest = sha256->Finish();
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
}  // namespace qor
