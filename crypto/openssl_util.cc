/*
 * Turns the oldest error in OpenSSL's per-thread queue into text for Status errors, and empties
 * the queue.
 */
#include "crypto/openssl_util.h"

#include <openssl/err.h>

#include <string>

namespace qor {

std::string TakeOpenSSLError() {
  const unsigned long code = ERR_get_error();
  // Later queued codes are dropped too.
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Status OpenSSLError(const char* what) {
  const std::string reason = TakeOpenSSLError();
  if (reason.empty()) return Status::Error(what);
  return Status::Error(std::string(what) + ": " + reason);
}

}  // namespace qor
