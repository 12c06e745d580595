// The encrypted file format "ZCrypt1" and the two streaming operations that
// write and read it.
//
// Layout of the encryption of an n-byte plaintext (n + 56 bytes in all):
//   0x00, "ZCrypt1"      8-byte header mark
//   vector               16 random bytes, fresh for every file
//   body                 n bytes, AES-256-CFB128 of the plaintext
//   tag                  32 bytes, HMAC-SHA256 over vector + plaintext
// Cipher and HMAC share one key: the SHA-256 digest of the passphrase
// (CreateHash). The format is read by other tools and must not change.
//
// Both operations move the data through two buffers of cryptBufferSize
// whatever the length, read the input once and write the output once, in
// order, with no seeking: either side may be a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace qor {

// Size of each of the two buffers (input, output) of one operation.
inline constexpr size_t cryptBufferSize = 1048576;

// The text of every structural failure of an encrypted file ("crypt:
// invalid file"): not in the format, or cut short.
extern const char* const ErrInvalidFile;
// The text of a tag that does not match a well-formed file: the passphrase
// is not the one the file was encrypted with, or the body was altered (the
// two cannot be told apart). Its status is Unauthenticated.
extern const char* const ErrKeyMismatch;

// A source of bytes. Read returns how many bytes it placed in buf (at most
// size); it may return fewer than asked, and returns 0 only at the end of the
// input. An error is returned as a Status.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(uint8_t* buf, size_t size) = 0;
};

// A sink of bytes. Write returns how many of the size bytes it accepted;
// fewer than size without an error counts as an incomplete write.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<size_t> Write(const uint8_t* buf, size_t size) = 0;
};

// Reads from a file descriptor the caller owns, one Files().Read per
// call. name, when given, is the file's name in errors ("read <name>:
// ...").
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd, const std::string& name = "");
  Result<size_t> Read(uint8_t* buf, size_t size) override;

 private:
  int fd_;
  std::string context_;
};

// Writes to a file descriptor the caller owns with Files().Write: every
// byte, or an error. name as for FdReader.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd, const std::string& name = "");
  Result<size_t> Write(const uint8_t* buf, size_t size) override;

 private:
  int fd_;
  std::string context_;
};

// Accepts and drops everything; lets DecryptData verify a file without
// writing its plaintext anywhere.
class DiscardWriter : public ByteWriter {
 public:
  Result<size_t> Write(const uint8_t*, size_t size) override { return size; }
};

// Reads the plaintext from input to its end and writes the encrypted file to
// output. Errors: the random source's error or "unable to generate random
// vector" (nothing written), the streams' own errors unchanged, and
// "incomplete write" for a write that accepted fewer bytes than given.
Status EncryptData(ByteReader& input, ByteWriter& output, std::string_view passphrase);

// Reads an encrypted file whose total length is size from input and writes
// the plaintext to output. A bad header or a size below 56 fails with
// ErrInvalidFile before anything is written. The plaintext is written chunk
// by chunk before the tag is checked: when the tag does not match (wrong
// passphrase, altered or truncated file) the output holds the whole
// unverified body and ErrKeyMismatch is returned, so a caller that must not
// expose unverified plaintext verifies first with a DiscardWriter. Input that
// ends before size bytes fails with "unexpected end of file" when the tag is
// read; stream errors are returned unchanged; "incomplete write" as above.
Status DecryptData(ByteReader& input, int64_t size, ByteWriter& output, std::string_view passphrase);

}  // namespace qor
