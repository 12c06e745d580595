#include "crypto/openssl_util.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

namespace qor {
namespace {

// A failed call's error names the step and OpenSSL's words for it, and is
// taken off the queue: the next failure does not report it again.
TEST(OpenSSLErrorTest, NamesTheStepAndClearsTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(OpenSSLError("step").message(), "step");

  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
  const std::string message = OpenSSLError("step").message();
  EXPECT_EQ(message.rfind("step: error:", 0), 0u) << message;
  EXPECT_NE(message.find("bad decrypt"), std::string::npos) << message;  // the oldest error
  EXPECT_EQ(TakeOpenSSLError(), "");
}

}  // namespace
}  // namespace qor
