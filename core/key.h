// RSA key pairs for public-key login at the mailboxes: generation, the
// private-key PEM text (optionally under a passphrase), the one-line public
// key, and the writing of the two key files that the createkey command, the
// keys page and first-execution set-up share.
//
// Key files (read back by the SFTP sessions and by standard SSH tools):
//   private  "<stamp>-<algorithm>-key.txt": one PEM block "RSA PRIVATE KEY"
//            holding the PKCS#1 DER; with a passphrase, legacy PEM
//            encryption (Proc-Type 4,ENCRYPTED; DEK-Info AES-256-CBC with
//            the vector in lower-case hex). Mode 0600.
//   public   "<stamp>-<algorithm>-pub.txt": "ssh-rsa <base64>" and no line
//            feed. Mode 0755.
// <stamp> is the local time of creation as "20060102150405.000", one stamp
// for both files; two pairs made in the same millisecond with the same
// algorithm get the same names and the later replaces the earlier.
//
// Everything here is free of shared state and may run on any thread; only
// CreateKeyPair's optional update of a Config touches shared records, under
// the records lock.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

struct evp_pkey_st;

namespace qor {

// An RSA private key (and so its public half). Move-only.
class RSAPrivateKey {
 public:
  RSAPrivateKey() = default;
  explicit RSAPrivateKey(evp_pkey_st* pkey) : pkey_(pkey) {}  // takes ownership
  ~RSAPrivateKey();
  RSAPrivateKey(RSAPrivateKey&& other) noexcept : pkey_(other.pkey_) { other.pkey_ = nullptr; }
  RSAPrivateKey& operator=(RSAPrivateKey&& other) noexcept;
  RSAPrivateKey(const RSAPrivateKey&) = delete;
  RSAPrivateKey& operator=(const RSAPrivateKey&) = delete;

  // Size of the modulus in bits; 0 for an empty key.
  int Bits() const;
  evp_pkey_st* pkey() const { return pkey_; }

 private:
  evp_pkey_st* pkey_ = nullptr;
};

// The modulus size of an algorithm text ("rsa-1024", "rsa-2048",
// "rsa-4096", compared exactly), or 0 for any other text. Callers refuse
// other texts in their own words.
int RSAKeyBits(std::string_view algorithm);

// A new two-prime RSA key with a modulus of bits bits and exponent 65537,
// from the secure random source, checked for consistency; or the error of
// the generation or of the check.
Result<RSAPrivateKey> GenerateRSAPrivateKey(int bits);

// The private-key file content (see the header comment); encrypted when
// password is not empty. Fails only when the random source or the library
// fails.
Result<std::string> ExportRSAKeyToPEM(const RSAPrivateKey& key, std::string_view password);

// The public-key line "ssh-rsa <base64 of the SSH wire form>", without a
// line feed.
Result<std::string> ExportRSAPublicKeyToSSH(const RSAPrivateKey& key);

}  // namespace qor
