/*
 * Seals short secrets with AES-256-GCM under a SHA-256-derived key and Base64-encodes them, and
 * supplies the passphrase they are kept under. Encrypt builds nonce, ciphertext and tag in one
 * buffer, and Decrypt splits that layout back apart. Both hold the derived key in Wiped, whose
 * destructor passes it to Wipe. MachineKey prefers the environment and otherwise falls back to
 * BuiltInMachineKey, which assembles its value through MapToString.
 */
#include "crypto/crypt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

#include "core/base64.h"
#include "crypto/openssl_util.h"
#include "crypto/secret.h"

namespace qor {
namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Wipes a buffer that held key material before it is released.
struct Wiped {
  std::string bytes;
  ~Wiped() { Wipe(bytes); }
};

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string CreateHash(std::string_view key) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(Bytes(key), key.size(), Bytes(digest));
  return digest;
}

Result<EncryptedText> Encrypt(std::string_view data, std::string_view key) {
  Wiped hash{CreateHash(key)};
  // GCM keeps the length, so one buffer holds nonce, ciphertext and tag in their final order; a
  // 5-byte secret gives 33 bytes, then 44 Base64 characters.
  std::string sealed(kNonceSize + data.size() + kTagSize, '\0');
  // Returns before anything is encoded, so no partial text results.
  if (RAND_bytes(Bytes(sealed), kNonceSize) != 1) return OpenSSLError("crypt: random source");

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The random nonce at the start of sealed is also the IV; its length is set before key and IV
  // are given, and the tag is written right after the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(hash.bytes), Bytes(sealed)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), Bytes(sealed) + kNonceSize, &len, Bytes(data),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), Bytes(sealed) + kNonceSize + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          Bytes(sealed) + kNonceSize + data.size()) != 1) {
    return OpenSSLError("crypt: encrypt");
  }
  return Base64Encode(sealed);
}

Result<std::string> Decrypt(std::string_view text, std::string_view key) {
  // Checked before any key is derived, so the empty text is the empty secret under any passphrase.
  if (text.empty()) return std::string();
  Wiped hash{CreateHash(key)};
  Result<std::string> decoded = Base64Decode(text);
  if (!decoded.ok()) return decoded.status();
  const std::string& sealed = *decoded;
  // Fewer than 12 bytes is "too short"; 12 to 27 bytes fails as authentication instead.
  if (sealed.size() < kNonceSize) return Status::Error("crypt: text too short");
  const Status auth_failed = Status::Error("cipher: message authentication failed");
  if (sealed.size() < kNonceSize + kTagSize) return auth_failed;

  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string_view nonce(sealed.data(), kNonceSize);
  std::string_view cipher_text(sealed.data() + kNonceSize, n);
  // Kept in a std::string because the SET_TAG control takes a non-const pointer, which only the
  // std::string& overload of Bytes gives.
  std::string tag = sealed.substr(kNonceSize + n);
  Wiped plain{std::string(n, '\0')};

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(hash.bytes), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain.bytes), &len, Bytes(cipher_text),
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1) {
    return OpenSSLError("crypt: decrypt");
  }
  int final_len = 0;
  // The tag is checked only here; until this succeeds, plain.bytes holds unverified plaintext and
  // is not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain.bytes) + len, &final_len) != 1) {
    // Leaves no OpenSSL error queued on this thread for a later call to find.
    ERR_clear_error();
    return auth_failed;
  }
  return std::move(plain.bytes);
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  // On failure, returns the empty string, never part of a result.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    // High nibble first: byte 0xA7 gives "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string MapToString(const std::map<int, std::string>& m) {
  std::string out;
  const int count = static_cast<int>(m.size());
  // Only keys 0 to size - 1 are looked up: {0: "a", 2: "c"} has size 2, so key 2 is never read and
  // the result is "a".
  for (int i = 0; i < count; ++i) {
    auto it = m.find(i);
    if (it != m.end()) out += it->second;
  }
  return out;
}

std::string MachineKey() {
  const char* configured = std::getenv("QOR_MACHINE_KEY");
  // An empty value counts as unset.
  if (configured != nullptr && *configured != '\0') return configured;
  return BuiltInMachineKey();
}

std::string BuiltInMachineKey() {
  // The built-in passphrase is kept in scattered pieces rather than as one
  // literal, and assembled only for the call that needs it.
  static constexpr int kPositions[32] = {12, 0,  14, 6,  25, 19, 11, 24, 7,  21, 13,
                                         26, 23, 9,  15, 28, 16, 2,  20, 4,  22, 5,
                                         3,  27, 1,  8,  31, 30, 18, 29, 17, 10};
  static constexpr const char* kPieces[32] = {
      "KN", "8h", "Vo", "uB", "t3", "2F", "LK", "yp", "ec", "QW", "cb", "gG", "QG", "vG", "NT", "hJ",
      "NS", "pH", "MM", "FK", "MK", "NX", "97", "kM", "5H", "L3", "Cx", "aj", "J3", "ZT", "Md", "ik"};
  std::map<int, std::string> table;
  // kPositions holds each of 0 to 31 once, so every one of the 32 two-character pieces lands on
  // its own key and MapToString joins all 64 characters in key order.
  for (int i = 0; i < 32; ++i) table[kPositions[i]] = kPieces[i];
  return MapToString(table);
}

}  // namespace qor
