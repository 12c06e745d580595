// The file encryption commands: encryptfile, decryptfile and encrypt.
//
// Every failure ends the process through the fatal print (status 1). The
// user's files stay safe:
// - input and output naming the same file are refused before anything is
//   opened for writing;
// - the output is written under a temporary name and renamed into place
//   only when it is complete (OutputFile): a failed run leaves no output,
//   and an existing output file as it was;
// - decryptfile into a device or a pipe, which cannot be taken back, writes
//   no plaintext until the whole file has verified: it checks the tag in a
//   first pass that writes nothing, then decrypts into the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "core/app.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/logger.h"
#include "crypto/crypt.h"
#include "crypto/crypt_file.h"

namespace qor {

namespace {

[[noreturn]] void Fail(const Status& status) { logger.Fatal(status.message()); }

int OpenInput(const std::string& path) {
  Result<int> fd = Files().Open(path, O_RDONLY, 0, "open " + path, FinalLink::kFollow);
  if (!fd.ok()) Fail(fd.status());
  return *fd;
}

// Refuses an output path that names the already open input file (through
// another name, a link or a hard link included): the input would be
// replaced by its own transformation. Devices and pipes have nothing to
// lose.
void RefuseSameFile(int in_fd, const std::string& out_path) {
  Result<struct stat> in_st = Files().StatOpen(in_fd, "stat");
  if (!in_st.ok()) Fail(in_st.status());
  if (!S_ISREG(in_st->st_mode)) return;
  Result<struct stat> out_st = Files().Stat(out_path, FinalLink::kFollow, "");
  if (out_st.ok() && SameFile(*in_st, *out_st)) {
    logger.Fatal("Input and output are the same file");
  }
}

OutputFile OpenOutput(const std::string& path) {
  Result<OutputFile> out = OutputFile::Open(path);
  if (!out.ok()) Fail(out.status());
  return std::move(out.value());
}

[[noreturn]] void Abandon(OutputFile& output, const Status& status) {
  output.Discard();
  Fail(status);
}

// Ends the command: a failed step discards the output, a complete one is
// put in place.
void Finish(const Status& step, OutputFile& output, int in_fd) {
  if (!step.ok()) Abandon(output, step);
  if (Status s = output.Commit(); !s.ok()) Fail(s);
  Files().CloseQuietly(in_fd);
}

struct FileOptions {
  std::string in, out, key;
};

FileOptions ParseFileOptions(const char* word, const char* in_usage, const char* key_usage, const Args& args) {
  FlagSet fs(word);
  std::string& in = fs.String("in", "", in_usage);
  std::string& out = fs.String("out", "", "output file");
  std::string& key = fs.Secret("key", key_usage);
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
  // A file encrypted under the empty key is protected by nothing that a
  // reader of this program would not know.
  if (o.key.empty()) logger.Fatal("Key not provided (-key KEY, or -key - to read it from standard input)");

  int in_fd = OpenInput(in_path);
  RefuseSameFile(in_fd, out_path);
  OutputFile out = OpenOutput(out_path);
  FdReader input(in_fd, in_path);
  FdWriter output(out.fd(), out_path);
  Finish(EncryptData(input, output, o.key), out, in_fd);
}

void processDecryptFile(const Args& args) {
  FileOptions o = ParseFileOptions("decryptfile", "input file encrypted", "key used to decrypt", args);
  // Both paths are used as typed: this command does not expand "$Path".
  if (o.in.empty()) logger.Fatal("Input file not provided");
  if (o.out.empty()) logger.Fatal("Output file not provided");

  int in_fd = OpenInput(o.in);
  Result<struct stat> in_st = Files().StatOpen(in_fd, "stat " + o.in);
  if (!in_st.ok()) Fail(in_st.status());
  const off_t in_size = in_st->st_size;
  RefuseSameFile(in_fd, o.out);
  OutputFile out = OpenOutput(o.out);

  auto decrypt = [&](ByteWriter& output) {
    FdReader input(in_fd, o.in);
    Status s = DecryptData(input, in_size, output, o.key);
    if (s.IsUnauthenticated()) {
      return Status::Error(Format("Unable to decrypt {%s}: the key does not match the one it was encrypted with, "
                                  "or the file was altered",
                                  o.in));
    }
    return s;
  };
  if (!out.replaces()) {
    // First pass: authenticate the whole file without writing plaintext.
    DiscardWriter nowhere;
    if (Status s = decrypt(nowhere); !s.ok()) Abandon(out, s);
    if (Status s = Files().Seek(in_fd, 0, "seek " + o.in); !s.ok()) Abandon(out, s);
  }
  FdWriter output(out.fd(), o.out);
  Finish(decrypt(output), out, in_fd);
}

void processEncrypt(const Args& args) {
  static constexpr const char* kSynopsis =
      "  qor encrypt -\n"
      "    \treads one line of standard input and prints it encrypted as config.json stores passwords\n"
      "  qor encrypt <text>\n"
      "    \tthe same for a text on the command line, which every account of the machine can read\n"
      "  qor encrypt -- <text>\n"
      "    \tthe same for a text that begins with a dash (qor encrypt -- - encrypts the text \"-\")\n";
  ShowHelpIfAsked(args, "encrypt", kSynopsis);
  // "--" ends the options as for every command: the text follows it.
  const size_t at = !args.empty() && args[0] == "--" ? 1 : 0;
  if (args.size() <= at) logger.Fatal("Text to encrypt not provided");
  if (args.size() > at + 1) {
    // A second word is no part of the text: a text with blanks is quoted.
    const std::string refused = Format("argument %q is not used: encrypt takes one text; quote a text with blanks\n"
                                       "Usage of encrypt:\n%s",
                                       args[at + 1], kSynopsis);
    std::fwrite(refused.data(), 1, refused.size(), stderr);
    ExitNow(2);
  }
  std::string clear = args[at];
  if (at == 0 && clear == kFromStandardInput) {
    Result<std::string> read = ReadSecretFromStandardInput("the text");
    if (!read.ok()) logger.Fatal(read.message());
    clear = std::move(read).value();
  }
  Result<EncryptedText> text = Encrypt(clear, MachineKey());
  if (!text.ok()) Fail(text.status());
  logger.Print(*text);
}

}  // namespace qor
