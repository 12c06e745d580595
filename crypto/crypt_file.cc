/*
 * Streams data into and out of the ZCrypt1 format through FileCipher, which keeps one CFB cipher
 * context and one HMAC context alive for the whole file. EncryptData writes the header, then for
 * each chunk MACs the plaintext, encrypts it and writes it, and ends with the tag. DecryptData
 * checks the header and decrypts size - 56 body bytes, MACing the plaintext it recovers; it
 * compares tags only after every chunk has been written. FileCipher's Init comes first, then any
 * number of Mac and Crypt calls, then Tag. FdReader and FdWriter connect descriptors to the two
 * stream interfaces through Files().
 */
#include "crypto/crypt_file.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/file_system.h"
#include "crypto/crypt.h"
#include "crypto/openssl_util.h"

namespace qor {

const char* const ErrInvalidFile = "crypt: invalid file";
const char* const ErrKeyMismatch = "crypt: the key does not match the file, or the file was altered";

namespace {

constexpr uint8_t kMagic[8] = {0x00, 'Z', 'C', 'r', 'y', 'p', 't', '1'};
constexpr size_t kVectorSize = 16;
constexpr size_t kHeaderSize = sizeof kMagic + kVectorSize;  // 24
// HMAC-SHA256 output length.
constexpr size_t kTagSize = 32;
constexpr int64_t kOverhead = kHeaderSize + kTagSize;  // 56

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};

// AES-256-CFB128 and HMAC-SHA256 under one key, the pair that every
// encrypted file uses. The cipher stream runs on across Update calls.
class FileCipher {
 public:
  // Must precede Mac, Crypt and Tag; it feeds the vector into the MAC first, which is why the tag
  // covers vector plus plaintext.
  Status Init(const std::string& key, const uint8_t* vector, bool encrypt) {
    cipher_.reset(EVP_CIPHER_CTX_new());
    if (!cipher_ || EVP_CipherInit_ex2(cipher_.get(), EVP_aes_256_cfb128(), Bytes(key), vector,
                                       encrypt ? 1 : 0, nullptr) != 1)
      return OpenSSLError("unable to set up cipher");
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return OpenSSLError("unable to set up hmac");
    mac_.reset(EVP_MAC_CTX_new(mac.get()));
    // OSSL_PARAM_construct_utf8_string takes a non-const char*, so the name sits in a local array.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!mac_ || EVP_MAC_init(mac_.get(), Bytes(key), key.size(), params) != 1)
      return OpenSSLError("unable to set up hmac");
    return Mac(vector, kVectorSize);
  }

  Status Mac(const uint8_t* data, size_t size) {
    if (size > 0 && EVP_MAC_update(mac_.get(), data, size) != 1) return OpenSSLError("hmac failed");
    return Status::OK();
  }

  // CFB keeps the length: out receives exactly size bytes.
  Status Crypt(const uint8_t* in, size_t size, uint8_t* out) {
    int out_len = 0;
    if (size > 0 && EVP_CipherUpdate(cipher_.get(), out, &out_len, in, static_cast<int>(size)) != 1)
      return OpenSSLError("cipher failed");
    return Status::OK();
  }

  Status Tag(uint8_t* tag) {
    size_t len = 0;
    // The tag is accepted only when exactly 32 bytes come back.
    if (EVP_MAC_final(mac_.get(), tag, &len, kTagSize) != 1 || len != kTagSize)
      return OpenSSLError("hmac failed");
    return Status::OK();
  }

 private:
  CipherCtxPtr cipher_;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> mac_;
};

Status WriteAll(ByteWriter& output, const uint8_t* data, size_t size) {
  Result<size_t> n = output.Write(data, size);
  if (!n.ok()) return n.status();
  // A writer that takes fewer bytes without an error becomes a failure here, since no caller
  // retries the rest.
  if (*n < size) return Status::Error("incomplete write");
  return Status::OK();
}

// Reads until size bytes are there or the input ends, so that a pipe that
// delivers a header or tag in pieces is judged on the whole of it.
Result<size_t> ReadFull(ByteReader& input, uint8_t* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    Result<size_t> n = input.Read(buf + got, size - got);
    if (!n.ok()) return n.status();
    // At the end of input the short count is returned, and callers decide whether that is an
    // error.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace

namespace {

// What a read or write error of the file name starts with.
std::string ErrorContext(std::string_view what, const std::string& name) {
  std::string context(what);
  // "read" with name "a.bin" gives "read a.bin"; an empty name leaves just "read".
  if (!name.empty()) context.append(" ").append(name);
  return context;
}

}  // namespace

FdReader::FdReader(int fd, const std::string& name) : fd_(fd), context_(ErrorContext("read", name)) {}

FdWriter::FdWriter(int fd, const std::string& name) : fd_(fd), context_(ErrorContext("write", name)) {}

Result<size_t> FdReader::Read(uint8_t* buf, size_t size) { return Files().Read(fd_, buf, size, context_); }

Result<size_t> FdWriter::Write(const uint8_t* buf, size_t size) {
  // Success always reports all size bytes; any shortfall can only come back as an error status.
  Status s = Files().Write(fd_, std::string_view(reinterpret_cast<const char*>(buf), size), context_);
  if (!s.ok()) return s;
  return size;
}

Status EncryptData(ByteReader& input, ByteWriter& output, std::string_view passphrase) {
  const std::string key = CreateHash(passphrase);

  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  uint8_t* vector = header + sizeof kMagic;
  // The vector is made and the cipher set up before the header is written, so these failures write
  // nothing.
  if (RAND_bytes(vector, kVectorSize) != 1) return OpenSSLError("unable to generate random vector");

  FileCipher cipher;
  if (Status s = cipher.Init(key, vector, true); !s.ok()) return s;
  if (Status s = WriteAll(output, header, sizeof header); !s.ok()) return s;

  std::vector<uint8_t> in(cryptBufferSize), out(cryptBufferSize);
  for (;;) {
    Result<size_t> n = input.Read(in.data(), in.size());
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    // The MAC runs over plaintext before it is encrypted; DecryptData MACs its decrypted output,
    // so both compute HMAC over vector plus plaintext.
    if (Status s = cipher.Mac(in.data(), *n); !s.ok()) return s;
    if (Status s = cipher.Crypt(in.data(), *n, out.data()); !s.ok()) return s;
    if (Status s = WriteAll(output, out.data(), *n); !s.ok()) return s;
  }

  uint8_t tag[kTagSize];
  if (Status s = cipher.Tag(tag); !s.ok()) return s;
  return WriteAll(output, tag, sizeof tag);
}

Status DecryptData(ByteReader& input, int64_t size, ByteWriter& output, std::string_view passphrase) {
  const std::string key = CreateHash(passphrase);

  uint8_t header[kHeaderSize];
  Result<size_t> got = ReadFull(input, header, sizeof header);
  if (!got.ok()) return got.status();
  // A stream that ends inside the header is structurally invalid.
  if (*got < sizeof header) return Status::Error(ErrInvalidFile);
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return Status::Error(ErrInvalidFile);
  // Checked after the header is read, so even a valid header with a size of 40 fails.
  if (size < kOverhead) return Status::Error(ErrInvalidFile);

  FileCipher cipher;
  if (Status s = cipher.Init(key, header + sizeof kMagic, false); !s.ok()) return s;

  std::vector<uint8_t> in(cryptBufferSize), out(cryptBufferSize);
  // Body length: size 1000 gives 944 bytes, and reads never ask past it, so the tag's 32 bytes are
  // not taken as body.
  uint64_t missing = static_cast<uint64_t>(size - kOverhead);
  while (missing > 0) {
    size_t want = missing < in.size() ? static_cast<size_t>(missing) : in.size();
    Result<size_t> n = input.Read(in.data(), want);
    if (!n.ok()) return n.status();
    // Input that ends early leaves the loop; the tag read below then gets 0 bytes and reports
    // unexpected end of file.
    if (*n == 0) break;
    missing -= *n;
    if (Status s = cipher.Crypt(in.data(), *n, out.data()); !s.ok()) return s;
    if (Status s = cipher.Mac(out.data(), *n); !s.ok()) return s;
    if (Status s = WriteAll(output, out.data(), *n); !s.ok()) return s;
  }

  uint8_t stored[kTagSize];
  got = ReadFull(input, stored, sizeof stored);
  if (!got.ok()) return got.status();
  if (*got == 0) return Status::Error("unexpected end of file");
  // 1 to 31 tag bytes count as a cut-short file rather than an early end.
  if (*got < sizeof stored) return Status::Error(ErrInvalidFile);

  uint8_t computed[kTagSize];
  if (Status s = cipher.Tag(computed); !s.ok()) return s;
  // CRYPTO_memcmp takes the same time wherever the bytes differ; a mismatch comes after all the
  // plaintext is already written.
  if (CRYPTO_memcmp(computed, stored, kTagSize) != 0) return Status::Unauthenticated(ErrKeyMismatch);
  return Status::OK();
}

}  // namespace qor
