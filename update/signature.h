// Signed update packages. The publisher signs, with a private key of its
// own (RSA or Ed25519, PEM), the text
//
//   "qor-update\n" system "\n" version "\n" new_version "\n" package "\n" sha256 "\n"
//   target_1 "\n" ... target_n "\n"
//   "\n"
//
// where sha256 is the lower-case hex SHA-256 of the package file and
// target_1 ... target_n are the "target" values of the entry's "files", in
// their order, followed by one empty line. RSA signatures are PKCS#1 v1.5
// over SHA-256; Ed25519 signs the text itself. The signature travels as
// standard Base64 in "updates.json". Binding the system and both versions
// into the text keeps a signed package from being offered to clients of
// another system or version; binding the targets keeps whoever serves
// "updates.json" from choosing which of the package's files get installed.
// A target holding a line feed cannot be signed unambiguously and is
// refused by both sides.
//
// Stateless; safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/status.h"

struct evp_pkey_st;

namespace qor {

// The text above for an entry whose "files" have the targets given.
std::string UpdateSigningText(const std::string& system, const std::string& version,
                              const std::string& new_version, const std::string& package,
                              const std::string& sha256, const std::vector<std::string>& targets);

// The text that packages were signed with before the targets were bound
// into it: the first six lines above alone. Only used to tell a package
// that must be signed again from a forged one; never accepted.
std::string UpdateSigningTextWithoutTargets(const std::string& system, const std::string& version,
                                            const std::string& new_version,
                                            const std::string& package, const std::string& sha256);

// An RSA or Ed25519 key read from a PEM file: the private key that signs
// (createupdate) or the public key that verifies (the update client).
class UpdateKey {
 public:
  // A PEM private key ("PRIVATE KEY", "RSA PRIVATE KEY"), not passphrase
  // protected. Errors: "open <path>: ...", "unable to read private key:
  // <reason>", "unsupported key type, RSA or Ed25519 expected".
  static Result<UpdateKey> LoadPrivate(const std::string& path) { return Load(path, true); }
  // A PEM public key ("PUBLIC KEY"); errors as LoadPrivate's.
  static Result<UpdateKey> LoadPublic(const std::string& path) { return Load(path, false); }

  // The Base64 signature of text. Private keys only.
  Result<std::string> Sign(const std::string& text) const;
  // OK when signature (Base64) is a valid signature of text by this key.
  // Errors: "invalid signature encoding", "signature does not match".
  Status Verify(const std::string& text, const std::string& signature) const;

 private:
  static Result<UpdateKey> Load(const std::string& path, bool private_key);
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace qor
