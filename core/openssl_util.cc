/*
 * Turns a failed OpenSSL call into a Status carrying the caller's label and the queued reason.
 */
#include "core/openssl_util.h"

#include <openssl/err.h>

#include <string>

namespace qor {

Status OpenSSLError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Status::Error(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Status::Error(std::string(what) + ": " + text);
}

}  // namespace qor
