#include "crypto/key.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/app.h"
#include "core/base64.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/safe_path.h"
#include "core/timeutil.h"
#include "crypto/crypt.h"
#include "crypto/openssl_util.h"
#include "crypto/secret.h"

namespace qor {

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// Bytes that held key material; wiped when they go away.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  ~SecretBytes() {
    if (!bytes_.empty()) Wipe(bytes_.data(), bytes_.size());
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

std::string Base64(const uint8_t* data, size_t size) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

// One PEM block: begin line, headers (already ending in a blank line when
// present), the body in Base64 lines of 64 characters, end line; every line
// ends with a line feed.
std::string PemBlock(const char* type, const std::string& headers, const uint8_t* body, size_t size) {
  std::string text = Base64(body, size);
  std::string out = std::string("-----BEGIN ") + type + "-----\n" + headers;
  for (size_t at = 0; at < text.size(); at += 64) {
    out.append(text, at, 64);
    out += '\n';
  }
  out += std::string("-----END ") + type + "-----\n";
  Wipe(text);
  return out;
}

// The PKCS#1 RSAPrivateKey DER of key.
Result<std::unique_ptr<SecretBytes>> PrivateKeyDer(const RSAPrivateKey& key) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(OSSL_ENCODER_CTX_new_for_pkey(
      key.pkey(), OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return OpenSSLError("no key encoder");
  unsigned char* data = nullptr;
  size_t size = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) return OpenSSLError("unable to encode key");
  auto der = std::make_unique<SecretBytes>(size);
  std::copy(data, data + size, der->data());
  OPENSSL_clear_free(data, size);
  return der;
}

std::string LowerHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

// Appends an SSH wire-form string (32-bit big-endian length, then bytes).
void PutString(std::string& out, const uint8_t* data, size_t size) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  out.append(reinterpret_cast<const char*>(data), size);
}

// Appends an SSH mpint: the magnitude big-endian, with a leading zero byte
// when its top bit is set (the numbers here are positive).
Status PutMpint(std::string& out, const EVP_PKEY* pkey, const char* param) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) return OpenSSLError("unable to read public key");
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  std::vector<uint8_t> bytes(BN_num_bytes(bn.get()) + 1, 0);
  BN_bn2bin(bn.get(), bytes.data() + 1);
  size_t skip = (bytes.size() > 1 && (bytes[1] & 0x80) == 0) ? 1 : 0;
  PutString(out, bytes.data() + skip, bytes.size() - skip);
  return Status::OK();
}

// Writes content as the whole file at path, creating it when missing. A
// private-key file gets mode 0600 even when it existed with another mode:
// the key is often stored without a passphrase. With taken set, the file
// must not exist yet: *taken tells whether that was why it failed. A file
// that could not be written whole is removed.
Status WriteKeyFile(const std::string& path, std::string_view content, bool private_key,
                    bool* taken = nullptr) {
  mode_t mode = private_key ? 0600 : 0755;
  FileSystem& fs = Files();
  Result<int> fd = fs.Open(path, O_WRONLY | O_CREAT | (taken ? O_EXCL : O_TRUNC), mode, "open " + path);
  if (taken) *taken = !fd.ok() && fd.status().os_error() == EEXIST;
  if (!fd.ok()) return fd.status();
  Status s;
  if (private_key) s = fs.ChangeMode(*fd, 0600, "chmod " + path);
  if (s.ok()) s = fs.Write(*fd, content, "write " + path);
  // On the disk before any configuration names the file or the portal
  // receives the public half.
  if (s.ok()) s = fs.Sync(*fd, "fsync " + path);
  if (s.ok()) {
    s = fs.Close(*fd, "close " + path);
  } else {
    fs.CloseQuietly(*fd);
  }
  // A key file that is not whole (a full disk) is no key: it must not stay
  // behind looking like one.
  if (!s.ok()) (void)fs.Remove(path, "");
  return s;
}

// How many later stamps a new pair tries when its names are taken.
constexpr int kStampTries = 1000;

// folder with its first occurrence of appPath, wherever it stands, written
// back as "$Path", so that the stored name follows the application folder.
std::string WithPathPlaceholder(const std::string& folder) {
  std::string out = folder;
  if (appPath.empty()) return out;
  size_t at = out.find(appPath);
  if (at != std::string::npos) out.replace(at, appPath.size(), "$Path");
  return out;
}

}  // namespace

RSAPrivateKey::~RSAPrivateKey() { EVP_PKEY_free(pkey_); }

RSAPrivateKey& RSAPrivateKey::operator=(RSAPrivateKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
    other.pkey_ = nullptr;
  }
  return *this;
}

int RSAPrivateKey::Bits() const { return pkey_ ? EVP_PKEY_get_bits(pkey_) : 0; }

int RSAKeyBits(std::string_view algorithm) {
  if (algorithm == "rsa-1024") return 1024;
  if (algorithm == "rsa-2048") return 2048;
  if (algorithm == "rsa-4096") return 4096;
  return 0;
}

Result<RSAPrivateKey> GenerateRSAPrivateKey(int bits) {
  // Two primes and exponent 65537 are the generator's defaults.
  RSAPrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key.pkey()) return OpenSSLError("unable to generate key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey(), nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return OpenSSLError("generated key failed its check");
  return key;
}

Result<std::string> ExportRSAKeyToPEM(const RSAPrivateKey& key, std::string_view password) {
  Result<std::unique_ptr<SecretBytes>> der = PrivateKeyDer(key);
  if (!der.ok()) return der.status();
  if (password.empty()) return PemBlock("RSA PRIVATE KEY", "", (*der)->data(), (*der)->size());

  // Legacy PEM encryption as OpenSSL's traditional writer does it, but with
  // the vector in lower-case hex: AES-256-CBC, the key derived from the
  // passphrase and the first 8 bytes of the vector (MD5, one iteration).
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  uint8_t iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) return OpenSSLError("unable to generate random vector");
  SecretBytes dek(32);
  if (EVP_BytesToKey(cipher, EVP_md5(), iv, reinterpret_cast<const unsigned char*>(password.data()),
                     static_cast<int>(password.size()), 1, dek.data(), nullptr) != 32)
    return OpenSSLError("unable to derive key");

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::vector<uint8_t> sealed((*der)->size() + 16);
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, dek.data(), iv, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, (*der)->data(), static_cast<int>((*der)->size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &tail) != 1)
    return OpenSSLError("unable to encrypt key");
  sealed.resize(len + tail);

  std::string headers = "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC," + LowerHex(iv, sizeof iv) + "\n\n";
  return PemBlock("RSA PRIVATE KEY", headers, sealed.data(), sealed.size());
}

Result<std::string> ExportRSAPublicKeyToSSH(const RSAPrivateKey& key) {
  if (!key.pkey() || !EVP_PKEY_is_a(key.pkey(), "RSA")) return Status::Error("not an RSA key");
  static const char kType[] = "ssh-rsa";
  std::string wire;
  PutString(wire, reinterpret_cast<const uint8_t*>(kType), sizeof kType - 1);
  if (Status s = PutMpint(wire, key.pkey(), OSSL_PKEY_PARAM_RSA_E); !s.ok()) return s;
  if (Status s = PutMpint(wire, key.pkey(), OSSL_PKEY_PARAM_RSA_N); !s.ok()) return s;
  return std::string(kType) + " " + Base64(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
}

KeyPairResult CreateKeyPair(std::string_view algorithm, std::string_view passphrase, const std::string& folder,
                            Config* config) {
  KeyPairResult r;
  auto fail = [&r](KeyPairStep step, Status status) {
    r.failed_step = step;
    r.status = std::move(status);
    return r;
  };

  int bits = RSAKeyBits(algorithm);
  if (bits == 0) return fail(KeyPairStep::kGenerate, Status::Error(Format("unsupported algorithm {%s}", algorithm)));
  // The private key would be written wherever another account pointed.
  if (Status s = CheckFolderNotRedirectable(folder); !s.ok()) return fail(KeyPairStep::kWritePrivateKey, s);
  Result<RSAPrivateKey> key = GenerateRSAPrivateKey(bits);
  if (!key.ok()) return fail(KeyPairStep::kGenerate, key.status());
  Result<std::string> pem = ExportRSAKeyToPEM(*key, passphrase);
  if (!pem.ok()) return fail(KeyPairStep::kExportPrivateKey, pem.status());
  Result<std::string> line = ExportRSAPublicKeyToSSH(*key);
  if (!line.ok()) return fail(KeyPairStep::kExportPublicKey, line.status());
  r.public_key = *line;

  // The private-key file is created exclusively: a pair whose names are
  // taken (another pair made in the same millisecond) moves on to the next
  // millisecond, so no pair ever replaces another. The public name goes
  // with the private one.
  Time when = Now();
  std::string stamp, private_name, private_path;
  Status written;
  bool taken = false;
  for (int i = 0; i < kStampTries; ++i, when = when.Add(std::chrono::milliseconds(1))) {
    stamp = when.Format(kStampLayout);
    private_name = Format("%s-%s-%s.txt", stamp, algorithm, "key");
    private_path = Join(folder, private_name);
    written = WriteKeyFile(private_path, *pem, true, &taken);
    if (!taken) break;
  }
  Wipe(*pem);
  if (!written.ok()) return fail(KeyPairStep::kWritePrivateKey, written);
  r.private_key_file = private_path;
  std::string public_path = Join(folder, Format("%s-%s-%s.txt", stamp, algorithm, "pub"));
  if (Status s = WriteKeyFile(public_path, *line, false); !s.ok()) return fail(KeyPairStep::kWritePublicKey, s);
  // Both names must survive a power cut before the pair is handed on; a
  // pair whose folder cannot be synced is reported as not written.
  const std::string synced = folder.empty() ? "." : folder;
  if (Status s = Files().SyncFolder(synced, "fsync " + synced); !s.ok()) {
    return fail(KeyPairStep::kWritePublicKey, s);
  }
  r.public_key_file = public_path;

  if (config == nullptr) return r;
  std::string stored_key = Join(WithPathPlaceholder(folder), private_name);
  {
    auto lock = WriteRecords();
    config->PrivateKey = stored_key;
  }
  std::string stored_password;
  if (!passphrase.empty()) {
    Result<EncryptedText> sealed = Encrypt(passphrase, MachineKey());
    if (!sealed.ok()) return fail(KeyPairStep::kEncryptPassword, sealed.status());
    stored_password = *sealed;
  }
  auto lock = WriteRecords();
  config->PrivateKeyPassword = stored_password;
  return r;
}

}  // namespace qor
