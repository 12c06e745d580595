#include "crypto/crypt_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qor {
namespace {

// Serves a string in pieces of at most `piece` bytes, like a pipe would.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t piece = SIZE_MAX) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(uint8_t* buf, size_t size) override {
    size_t n = std::min({size, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

class StringWriter : public ByteWriter {
 public:
  Result<size_t> Write(const uint8_t* buf, size_t size) override {
    data.append(reinterpret_cast<const char*>(buf), size);
    return size;
  }
  std::string data;
};

// Accepts at most `limit` bytes per write, then reports success.
class ShortWriter : public ByteWriter {
 public:
  explicit ShortWriter(size_t limit) : limit_(limit) {}
  Result<size_t> Write(const uint8_t*, size_t size) override { return std::min(size, limit_); }

 private:
  size_t limit_;
};

class FailingReader : public ByteReader {
 public:
  Result<size_t> Read(uint8_t*, size_t) override { return Status::Error("read: disk on fire"); }
};

class FailingWriter : public ByteWriter {
 public:
  Result<size_t> Write(const uint8_t*, size_t) override { return Status::Error("write: no space left on device"); }
};

std::string Encrypted(const std::string& plain, const std::string& pass) {
  StringReader in(plain);
  StringWriter out;
  Status s = EncryptData(in, out, pass);
  EXPECT_TRUE(s.ok()) << s.message();
  return out.data;
}

Status Decrypted(const std::string& file, const std::string& pass, std::string* plain, int64_t size = -1,
                 size_t piece = SIZE_MAX) {
  StringReader in(file, piece);
  StringWriter out;
  Status s = DecryptData(in, size < 0 ? static_cast<int64_t>(file.size()) : size, out, pass);
  *plain = out.data;
  return s;
}

// Independent one-shot computations with the library's plain interfaces.
std::string Sha256(const std::string& text) {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), 32);
}

std::string OneShotCfb(const std::string& key, const std::string& vector, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int len = 0;
  EVP_EncryptInit_ex2(ctx, EVP_aes_256_cfb128(), reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(vector.data()), nullptr);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string HmacSha256(const std::string& key, const std::string& data) {
  unsigned char tag[32];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), tag, sizeof tag, &len);
  return std::string(reinterpret_cast<char*>(tag), len);
}

TEST(CryptFileTest, EmptyPlaintextGivesHeaderAndTagOfVectorAlone) {
  std::string file = Encrypted("", "secret");
  ASSERT_EQ(file.size(), 56u);
  EXPECT_EQ(file.substr(0, 8), std::string("\0ZCrypt1", 8));
  std::string vector = file.substr(8, 16);
  EXPECT_EQ(file.substr(24), HmacSha256(Sha256("secret"), vector));

  std::string plain = "x";
  Status s = Decrypted(file, "secret", &plain);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(plain, "");
}

TEST(CryptFileTest, TwoChunksMatchOneShotComputation) {
  std::string plain(cryptBufferSize + 1, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>((i * 7919) >> 3);
  // The empty passphrase is allowed and keys with the digest of "".
  std::string file = Encrypted(plain, "");
  ASSERT_EQ(file.size(), plain.size() + 56);
  std::string key = Sha256("");
  std::string vector = file.substr(8, 16);
  EXPECT_TRUE(file.substr(24, plain.size()) == OneShotCfb(key, vector, plain));
  EXPECT_EQ(file.substr(24 + plain.size()), HmacSha256(key, vector + plain));

  std::string back;
  Status s = Decrypted(file, "", &back);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(back == plain);
}

TEST(CryptFileTest, SamePlaintextEncryptsDifferently) {
  std::string a = Encrypted("same text", "k");
  std::string b = Encrypted("same text", "k");
  EXPECT_NE(a.substr(8, 16), b.substr(8, 16));
  EXPECT_NE(a.substr(24, 9), b.substr(24, 9));
  EXPECT_NE(a.substr(33), b.substr(33));
}

TEST(CryptFileTest, InputInSmallPiecesDecrypts) {
  // Header and tag arrive in pieces of 5 bytes and must still be judged whole.
  std::string file = Encrypted("a pipe delivers this slowly", "k");
  std::string plain;
  Status s = Decrypted(file, "k", &plain, -1, 5);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(plain, "a pipe delivers this slowly");
}

TEST(CryptFileTest, WrongPassphraseWritesBodyThenFails) {
  std::string file = Encrypted("0123456789", "right");
  std::string plain;
  Status s = Decrypted(file, "wrong", &plain);
  EXPECT_EQ(s.message(), ErrKeyMismatch);
  EXPECT_EQ(plain.size(), 10u);
}

TEST(CryptFileTest, DamagedFilesAreRefused) {
  const std::string good = Encrypted("0123456789", "k");
  struct Case {
    const char* what;
    std::string file;
    int64_t size;  // -1: the file's own length
    const char* error;
    size_t written;  // plaintext bytes written before the failure
  };
  auto flip = [&](size_t at) {
    std::string f = good;
    f[at] ^= 0x01;
    return f;
  };
  const Case cases[] = {
      {"first byte", flip(0), -1, "crypt: invalid file", 0},
      {"magic", flip(3), -1, "crypt: invalid file", 0},
      {"body byte", flip(30), -1, ErrKeyMismatch, 10},
      {"tag byte", flip(60), -1, ErrKeyMismatch, 10},
      {"40 bytes with a valid header", good.substr(0, 40), -1, "crypt: invalid file", 0},
      {"header cut short", good.substr(0, 20), -1, "crypt: invalid file", 0},
      {"tag cut short, size says so", good.substr(0, 60), -1, ErrKeyMismatch, 4},
      {"size larger than the file", good, static_cast<int64_t>(good.size()) + 32, "unexpected end of file", 42},
      {"no input at all", "", 0, "crypt: invalid file", 0},
  };
  for (const Case& c : cases) {
    std::string plain;
    Status s = Decrypted(c.file, "k", &plain, c.size);
    EXPECT_EQ(s.message(), c.error) << c.what;
    EXPECT_EQ(plain.size(), c.written) << c.what;
  }
}

TEST(CryptFileTest, StreamErrorsPassUnchanged) {
  FailingReader bad_in;
  StringWriter out;
  EXPECT_EQ(EncryptData(bad_in, out, "k").message(), "read: disk on fire");
  EXPECT_EQ(DecryptData(bad_in, 100, out, "k").message(), "read: disk on fire");

  StringReader in("data");
  FailingWriter bad_out;
  EXPECT_EQ(EncryptData(in, bad_out, "k").message(), "write: no space left on device");

  StringReader in2("data");
  ShortWriter short_out(10);
  EXPECT_EQ(EncryptData(in2, short_out, "k").message(), "incomplete write");

  std::string file = Encrypted("data", "k");
  StringReader in3(file);
  ShortWriter short_plain(2);
  EXPECT_EQ(DecryptData(in3, file.size(), short_plain, "k").message(), "incomplete write");
}

}  // namespace
}  // namespace qor
