// Small pieces shared by the code that calls OpenSSL directly (encrypted
// texts and files, RSA keys, update signatures, file digests, TLS): the
// error of a failed call, and owners that free OpenSSL objects.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/status.h"

namespace qor {

// The oldest queued OpenSSL error of this thread as OpenSSL words it
// ("error:0A000086:SSL routines::certificate verify failed"), or "" when
// none is queued. The queue is cleared, so that a later failure does not
// report a stale reason.
std::string TakeOpenSSLError();

// The error of a failed call: "<what>: <TakeOpenSSLError()>", or just what
// when no error is queued.
Status OpenSSLError(const char* what);

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace qor
