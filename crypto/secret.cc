#include "core/secret.h"

#include <openssl/crypto.h>

namespace qor {

void Wipe(void* data, size_t size) { OPENSSL_cleanse(data, size); }

void Wipe(std::string& secret) { Wipe(secret.data(), secret.size()); }

}  // namespace qor
