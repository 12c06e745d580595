// Protection of the secrets kept in the configuration (mailbox passwords,
// the private key's passphrase, the proxy password).
//
// An EncryptedText is the standard padded Base64 of
//   12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
// with no additional authenticated data, under the key CreateHash(passphrase).
// An n-byte secret gives 4 × ceil((28 + n) / 3) characters (40 for the empty
// secret); the same secret encrypts differently every time. The empty text
// also stands for "no secret".
//
// Everything here is stateless and safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

using EncryptedText = std::string;

// The 32-byte SHA-256 digest of key's bytes: the AES key (and, for the
// encrypted file format, the HMAC key) derived from a passphrase.
std::string CreateHash(std::string_view key);

// Encrypts the bytes data under passphrase key. Fails only when the secure
// random source fails; no partial text is returned then.
Result<EncryptedText> Encrypt(std::string_view data, std::string_view key);

// The secret inside text. The empty text gives the empty secret without
// deriving a key. Errors: the Base64 decoder's error for text that is not
// strict padded Base64, "crypt: text too short" for fewer than 12 decoded
// bytes, "cipher: message authentication failed" for a wrong passphrase or
// altered text.
Result<std::string> Decrypt(std::string_view text, std::string_view key);

// The passphrase under which stored secrets are kept: the environment
// variable QOR_MACHINE_KEY when it is set and not empty, else the built-in
// value, which is the same on every machine and in every run. Changing it
// makes the stored secrets unreadable until they are entered again.
std::string MachineKey();

// The built-in passphrase alone, whatever QOR_MACHINE_KEY says: the one
// under which a build's own secrets (the update account's password) are
// stored, since they are made before any machine's setting is known.
std::string BuiltInMachineKey();

// bytes bytes of the secure random source as lower-case hex (twice as many
// characters); "" when the source fails.
std::string RandomHex(size_t bytes);

// The texts of m at positions 0, 1, ..., m.size() - 1 concatenated; a
// missing position adds nothing and other positions are not used.
std::string MapToString(const std::map<int, std::string>& m);

}  // namespace qor
