/*
 * Wipes secrets with OPENSSL_cleanse, compares them in constant time over their digests, and reads
 * secret files, wiping any partial content when a read fails.
 */
#include "crypto/secret.h"

#include <openssl/crypto.h>

#include "crypto/crypt.h"

namespace qor {

void Wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

void Wipe(std::string& secret) { Wipe(secret.data(), secret.size()); }

bool SameSecret(std::string_view a, std::string_view b) {
  // Digests have one length whatever the secrets' lengths.
  const std::string x = CreateHash(a), y = CreateHash(b);
  // CRYPTO_memcmp takes the same time wherever the digests differ.
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

Result<std::string> ReadSecretFile(const std::string& path, FinalLink link) {
  std::string data;
  if (Status s = ReadWholeFile(path, link, &data); !s.ok()) {
    Wipe(data);
    return s;
  }
  return data;
}

}  // namespace qor
