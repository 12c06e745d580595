// SHA-256 of data that arrives in pieces, and of whole files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"
#include "crypto/openssl_util.h"

namespace qor {

// A running SHA-256: Update with each piece in order, then Finish once.
// Not thread-safe.
class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  // Errors: "sha256: <OpenSSL's reason>".
  static Result<Sha256> Start();

  void Update(std::string_view data);
  Digest Finish();

 private:
  explicit Sha256(MdCtxPtr ctx) : ctx_(std::move(ctx)) {}
  MdCtxPtr ctx_;
};

// Lower-case hex SHA-256 of the file at path. Errors: "open <path>: ...",
// "read <path>: ...".
Result<std::string> FileSha256(const std::string& path);
// The same for the whole content of the open file fd, read from its start
// without moving its offset; name only labels errors ("read <name>: ...").
Result<std::string> FileSha256(int fd, const std::string& name);

}  // namespace qor
