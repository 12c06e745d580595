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
// for both files. The private-key file is created exclusively: when its
// name is taken (another pair of the same algorithm made in the same
// millisecond), the pair takes the next millisecond's stamp, so no pair
// ever replaces another.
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

struct Config;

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

// The step of CreateKeyPair that failed; each caller reports it in its own
// words.
enum class KeyPairStep {
  kNone,
  kGenerate,          // GenerateRSAPrivateKey (also an unknown algorithm)
  kExportPrivateKey,  // ExportRSAKeyToPEM
  kExportPublicKey,   // ExportRSAPublicKeyToSSH
  kWritePrivateKey,   // writing the private-key file
  kWritePublicKey,    // writing the public-key file or syncing the folder
                      // (the private one stays)
  kEncryptPassword,   // Encrypt of the passphrase for PrivateKeyPassword
};

struct KeyPairResult {
  Status status;                       // OK, or the error of failed_step
  KeyPairStep failed_step = KeyPairStep::kNone;
  std::string private_key_file;        // folder joined with the name, once written
  std::string public_key_file;         // likewise
  std::string public_key;              // the public-key line, once exported
};

// Writes a new key pair: generates a key of the algorithm's size, exports
// both halves (the private one under passphrase, which may be empty), takes
// the stamp and writes the private-key file, then the public-key file, into
// folder. folder must already have "$Path" expanded; it is not created here.
// A folder that another account could redirect (CheckFolderNotRedirectable
// in core/safe_path.h) fails the kWritePrivateKey step before anything is made.
// Both files and then folder are synced to the disk before the pair counts
// as written, so nothing names a key that a power cut could take away.
// Stops at the first failing step and returns it; files written before it
// stay, a file that could not be written whole does not.
//
// When config is not null and both files are written, the new key becomes
// its private key: PrivateKey = folder, with its first occurrence of appPath
// replaced by "$Path", joined with the private-key file name;
// PrivateKeyPassword = "" for an empty passphrase, else Encrypt(passphrase,
// MachineKey()). When that encryption fails PrivateKey is already set,
// PrivateKeyPassword keeps its old value and kEncryptPassword is returned.
// The fields are written under the records lock; the caller saves.
KeyPairResult CreateKeyPair(std::string_view algorithm, std::string_view passphrase,
                            const std::string& folder, Config* config);

}  // namespace qor
