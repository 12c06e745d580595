/*
 * Wraps an OpenSSL digest context as an incremental SHA-256, and hashes files in 64 KiB chunks,
 * formatting the 32-byte digest as hex. Update and Finish may only run on a Sha256 that Start
 * returned. FileSha256 by path opens the file, passes the descriptor to the other overload, then
 * closes it.
 */
#include "crypto/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_system.h"
#include "core/format.h"

namespace qor {

Result<Sha256> Sha256::Start() {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return OpenSSLError("sha256");
  return Sha256(std::move(ctx));
}

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

Sha256::Digest Sha256::Finish() {
  Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
  return digest;
}

Result<std::string> FileSha256(const std::string& path) {
  Result<int> fd = Files().Open(path, O_RDONLY, 0, "open " + path, FinalLink::kFollow);
  if (!fd.ok()) return fd.status();
  Result<std::string> sha256 = FileSha256(*fd, path);
  Files().CloseQuietly(*fd);
  return sha256;
}

Result<std::string> FileSha256(int fd, const std::string& name) {
  Result<Sha256> sha256 = Sha256::Start();
  if (!sha256.ok()) return sha256.status();
  char buf[65536];
  const std::string context = "read " + name;
  // Reads by position with ReadAt, so the descriptor's own offset never moves; a read of zero
  // bytes means end of file and ends the loop.
  for (off_t at = 0;;) {
    Result<size_t> n = Files().ReadAt(fd, buf, sizeof buf, at, context);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    sha256->Update(std::string_view(buf, *n));
    at += static_cast<off_t>(*n);
  }
  const Sha256::Digest digest = sha256->Finish();
  return Format("%x", std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace qor
