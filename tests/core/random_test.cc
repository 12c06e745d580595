/*
 * Checks that RandomString returns the asked length in ASCII letters and digits, differing between
 * calls.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qor {
namespace {

TEST(RandomStringTest, LettersAndDigits) {
  const std::string a = RandomString(32), b = RandomString(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(RandomString(0), "");
}

}  // namespace
}  // namespace qor
