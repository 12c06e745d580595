/*
 * Checks base64 in the standard alphabet with padding: encoding and decoding round-trip, and
 * decoding rejects any non-canonical text with a message naming the byte where it fails.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(Base64Test, RoundTrip) {
  struct Case {
    std::string data, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  // The three-byte case keeps its NUL byte, and its encoding uses both + and /, the two characters
  // the URL alphabet replaces.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.text);
    Result<std::string> r = Base64Decode(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.data);
  }
}

TEST(Base64Test, StrictDecode) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},        // padding missing
      {"Zm8", "illegal base64 data at input byte 3"},       // padding missing
      {"Zh==", "illegal base64 data at input byte 1"},      // non-zero trailing bits
      {"Zm9=", "illegal base64 data at input byte 2"},      // non-zero trailing bits
      {"Zm9v\n", "illegal base64 data at input byte 5"},    // line break
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding inside
      {"Zm-v", "illegal base64 data at input byte 2"},      // URL alphabet
      {"=Zm9", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
  };
  // Trailing bits must be zero: in "Zh==", 'h' is 33, binary 100001, and only its top two bits
  // belong to the byte 'f', so the low 0001 makes byte 1 illegal.
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.text).message(), c.error) << c.text;
}

}  // namespace
}  // namespace qor
