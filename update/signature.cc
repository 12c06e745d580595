/*
 * Loads PEM keys through OpenSSL and signs or verifies the update text with them. ReadKey opens
 * the file, parses a private or public key without ever prompting for a passphrase, and keeps only
 * RSA or Ed25519 keys; Load wraps the result in an UpdateKey whose shared pointer frees it with
 * EVP_PKEY_free. Sign and Verify both choose the digest from the key type and use OpenSSL's
 * one-shot digest calls, with signatures going out and coming in as Base64.
 */
#include "update/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>

#include "core/base64.h"
#include "core/format.h"
#include "crypto/openssl_util.h"

namespace qor {
namespace {

// Never asks for a passphrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Only a return of exactly 1 counts as a match; any other value is treated as not Ed25519.
bool IsEd25519(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "ED25519") == 1; }

// RSA signs a SHA-256 digest; Ed25519 takes the message itself.
const char* DigestFor(EVP_PKEY* key) { return IsEd25519(key) ? nullptr : "SHA256"; }

Result<std::shared_ptr<EVP_PKEY>> ReadKey(const std::string& path, bool private_key) {
  // Emptying the error queue first leaves only this read's failures in it for OpenSSLError below.
  ERR_clear_error();
  BIO* bio = BIO_new_file(path.c_str(), "rb");
  if (bio == nullptr) {
    // The open failure may have queued OpenSSL errors; they are dropped because errno carries the
    // reason.
    ERR_clear_error();
    return PosixError("open " + path, errno);
  }
  EVP_PKEY* key = private_key ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr)
                              : PEM_read_bio_PUBKEY(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    return OpenSSLError(private_key ? "unable to read private key" : "unable to read public key");
  }
  // Owned from here on, so the early return of the type check below still frees the key.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  // Any other key type, such as an EC key, is refused even though it parsed.
  if (!IsEd25519(key) && EVP_PKEY_is_a(key, "RSA") != 1) {
    return Status::Error("unsupported key type, RSA or Ed25519 expected");
  }
  return owned;
}

}  // namespace

std::string UpdateSigningTextWithoutTargets(const std::string& system, const std::string& version,
                                            const std::string& new_version,
                                            const std::string& package, const std::string& sha256) {
  // Six lines, each ending in a line feed, e.g. "qor-update\nlinux\n1.0\n..." for system "linux"
  // and version "1.0".
  return "qor-update\n" + system + "\n" + version + "\n" + new_version + "\n" + package + "\n" +
         sha256 + "\n";
}

std::string UpdateSigningText(const std::string& system, const std::string& version,
                              const std::string& new_version, const std::string& package,
                              const std::string& sha256, const std::vector<std::string>& targets) {
  std::string text = UpdateSigningTextWithoutTargets(system, version, new_version, package, sha256);
  for (const std::string& target : targets) text += target + "\n";
  // With no targets this is still the six lines plus an empty line, so it never equals the text
  // without targets.
  return text + "\n";
}

Result<UpdateKey> UpdateKey::Load(const std::string& path, bool private_key) {
  Result<std::shared_ptr<EVP_PKEY>> key = ReadKey(path, private_key);
  if (!key.ok()) return key.status();
  UpdateKey out;
  out.key_ = std::move(*key);
  return out;
}

Result<std::string> UpdateKey::Sign(const std::string& text) const {
  ERR_clear_error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, DigestFor(key_.get()), nullptr, nullptr,
                            key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return OpenSSLError("unable to sign");
  }
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    return OpenSSLError("unable to sign");
  }
  // The second call may produce fewer bytes than the bound, so the string is cut to the length
  // written.
  signature.resize(len);
  return Base64Encode(signature);
}

Status UpdateKey::Verify(const std::string& text, const std::string& signature) const {
  Result<std::string> raw = Base64Decode(signature);
  // Bad Base64 is reported before any OpenSSL work is done.
  if (!raw.ok()) return Status::Error("invalid signature encoding");
  ERR_clear_error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, DigestFor(key_.get()), nullptr,
                              nullptr, key_.get(), nullptr) != 1) {
    return OpenSSLError("unable to verify");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()),
                            raw->size(), reinterpret_cast<const unsigned char*>(text.data()),
                            text.size());
  // A failed check leaves errors queued; clearing them keeps them out of later reports, and any
  // result other than 1 counts as a mismatch.
  ERR_clear_error();
  if (ok != 1) return Status::Error("signature does not match");
  return Status::OK();
}

}  // namespace qor
