// The file encryption commands: encryptfile, decryptfile and encrypt.
//
// Every failure ends the process through the fatal print (status 1). Two
// guards keep the user's files safe:
// - input and output naming the same file are refused before anything is
//   opened for writing (opening the output would truncate the input);
// - decryptfile writes no plaintext until the whole file has verified: it
//   checks the tag in a first pass that writes nothing, then decrypts into
//   the output; should the second pass fail the output is emptied again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/crypt.h"
#include "core/crypt_file.h"
#include "core/logger.h"

namespace qor {

namespace {

[[noreturn]] void Fail(const Status& status) { logger.Fatal(status.message()); }

int OpenInput(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail(PosixError("open " + path, errno));
  return fd;
}

// Refuses an output path that names the already open input file (through
// another name, a link or a hard link included): opening it for writing
// would truncate the input. Devices and pipes have nothing to lose.
void RefuseSameFile(int in_fd, const std::string& out_path) {
  struct stat in_st, out_st;
  if (::fstat(in_fd, &in_st) != 0) Fail(PosixError("stat", errno));
  if (S_ISREG(in_st.st_mode) && ::stat(out_path.c_str(), &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
      in_st.st_ino == out_st.st_ino)
    logger.Fatal("Input and output are the same file");
}

// Write-only, created with mode 0755 when missing, truncated when present.
int OpenOutput(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) Fail(PosixError("open " + path, errno));
  return fd;
}

// Closes the output first: a failed close may mean lost data and is fatal.
void CloseBoth(int out_fd, const std::string& out_path, int in_fd) {
  if (::close(out_fd) != 0) Fail(PosixError("close " + out_path, errno));
  ::close(in_fd);
}

struct FileOptions {
  std::string in, out, key;
};

FileOptions ParseFileOptions(const char* word, const char* in_usage, const char* key_usage, const Args& args) {
  FlagSet fs(word);
  std::string& in = fs.String("in", "", in_usage);
  std::string& out = fs.String("out", "", "output file");
  std::string& key = fs.String("key", "", key_usage);
  fs.Parse(args);
  return {in, out, key};
}

}  // namespace

void processEncryptFile(const Args& args) {
  FileOptions o = ParseFileOptions("encryptfile", "input file to be encrypt", "key used to encrypt", args);
  if (o.in.empty()) logger.Fatal("Input file not provided");
  std::string in_path = ExpandPath(o.in);
  if (o.out.empty()) logger.Fatal("Output file not provided");
  std::string out_path = ExpandPath(o.out);

  int in_fd = OpenInput(in_path);
  RefuseSameFile(in_fd, out_path);
  int out_fd = OpenOutput(out_path);
  FdReader input(in_fd);
  FdWriter output(out_fd);
  if (Status s = EncryptData(input, output, o.key); !s.ok()) Fail(s);
  CloseBoth(out_fd, out_path, in_fd);
}

void processDecryptFile(const Args& args) {
  FileOptions o = ParseFileOptions("decryptfile", "input file encrypted", "key used to decrypt", args);
  // Both paths are used as typed: this command does not expand "$Path".
  if (o.in.empty()) logger.Fatal("Input file not provided");
  if (o.out.empty()) logger.Fatal("Output file not provided");

  int in_fd = OpenInput(o.in);
  struct stat st;
  if (::fstat(in_fd, &st) != 0) Fail(PosixError("stat " + o.in, errno));
  RefuseSameFile(in_fd, o.out);
  int out_fd = OpenOutput(o.out);

  // First pass: authenticate the whole file without writing plaintext.
  {
    FdReader input(in_fd);
    DiscardWriter nowhere;
    if (Status s = DecryptData(input, st.st_size, nowhere, o.key); !s.ok()) Fail(s);
  }
  if (::lseek(in_fd, 0, SEEK_SET) != 0) Fail(PosixError("seek " + o.in, errno));

  // Second pass: the file checks again as it is written, in case it changed
  // in between; a failure leaves the output empty.
  FdReader input(in_fd);
  FdWriter output(out_fd);
  if (Status s = DecryptData(input, st.st_size, output, o.key); !s.ok()) {
    // A device or a pipe cannot be emptied; a regular file can.
    [[maybe_unused]] int rc = ::ftruncate(out_fd, 0);
    Fail(s);
  }
  CloseBoth(out_fd, o.out, in_fd);
}

void processEncrypt(const Args& args) {
  if (args.empty()) logger.Fatal("Text to encrypt not provided");
  Result<EncryptedText> text = Encrypt(args[0], MachineKey());
  if (!text.ok()) Fail(text.status());
  logger.Print(*text);
}

}  // namespace qor
