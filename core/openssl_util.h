// Small pieces shared by the code that calls OpenSSL directly (encrypted
// files, RSA keys): the error of a failed call as a Status, and owners that
// free OpenSSL objects.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "core/status.h"

namespace qor {

// The oldest queued OpenSSL error as "<what>: <reason>", or just what when
// the queue is empty. The queue is cleared, so that a later failure does not
// report a stale reason.
Status OpenSSLError(const char* what);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace qor
