// The createkey and autoconfig commands: a new key pair for the client,
// optionally configured and imported at the bank's portal, and the
// first-execution set-up from the command line. Messages go to standard
// output only; refusals end the process with status 1 before any save. A
// new key becomes the configured one only when every import of it at the
// bank's servers worked.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/config_commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/folders.h"
#include "core/logger.h"
#include "crypto/key.h"
#include "portal/first_execution.h"
#include "portal/provisioning.h"

namespace qor {

namespace {

const char* CreateKeyErrorFormat(KeyPairStep step) {
  switch (step) {
    case KeyPairStep::kGenerate: return "Unable to create key. Error: %s";
    case KeyPairStep::kExportPrivateKey: return "Unable to export key. Error: %s";
    case KeyPairStep::kExportPublicKey: return "Unable to export public key. Error: %s";
    case KeyPairStep::kWritePrivateKey: return "Unable to write key file. Error: %s";
    case KeyPairStep::kWritePublicKey: return "Unable to write public key file. Error: %s";
    case KeyPairStep::kEncryptPassword: return "Unable to encrypt private key password. Error: %s";
    case KeyPairStep::kNone: break;
  }
  return "%s";
}

// Imports public_key into every mailbox on a bank host, once per address
// as stored; reports each import on standard output and goes on after a
// failure. Returns false when any import failed.
bool ImportIntoBankMailboxes(const std::string& public_key) {
  bool all_imported = true;
  ImportKeyIntoBankMailboxes(public_key, [&all_imported](const std::string& address, const Status& s) {
    if (!s.ok()) {
      logger.Printf("Unable to import SSH public key at {%s}. Error: %s", address, s.message());
      all_imported = false;
    } else {
      logger.Printf("SSH public key imported successfully at {%s}.", address);
    }
  });
  return all_imported;
}

// Reads the answer to a yes/no question: one line of standard input
// holding exactly one word. Errors, for the user to read: "No answer
// entered: the input ended" (no input at all), "No answer entered" (an
// empty line), "Answer with one word: y or n" (more than one word).
Result<std::string> ReadOneWord() {
  auto blank = [](int c) { return c == ' ' || c == '\t' || c == '\r'; };
  int c = std::getchar();
  while (blank(c)) c = std::getchar();
  if (c == EOF) return Status::Error("No answer entered: the input ended");
  if (c == '\n') return Status::Error("No answer entered");
  std::string word;
  while (c != EOF && c != '\n' && !blank(c)) {
    word += static_cast<char>(c);
    c = std::getchar();
  }
  while (blank(c)) c = std::getchar();
  if (c != EOF && c != '\n') return Status::Error("Answer with one word: y or n");
  return word;
}

bool IsYes(const std::string& answer) {
  const std::string a = AsciiLower(answer);
  return a == "s" || a == "sim" || a == "y" || a == "yes";
}

// The options of createkey; keys_folder is the default of "d".
struct CreateKeyFlags {
  explicit CreateKeyFlags(const std::string& keys_folder)
      : algorithm(fs.String("a", "rsa-2048", "algorithm to create private key (rsa-1024, rsa-2048 or rsa-4096)")),
        passphrase(fs.Secret("p", "password to encrypt private key")),
        dir(fs.String("d", keys_folder, "directory to write private key and public key file")),
        use(fs.Bool("use", false, "configure qor to use the new private key")) {}

  FlagSet fs{"createkey"};
  std::string& algorithm;
  std::string& passphrase;
  std::string& dir;
  bool& use;
};

}  // namespace

bool CreateKeyConfiguresKey(const Args& args) {
  CreateKeyFlags flags("");
  std::string text;
  bool help = false;
  // A run that fails to parse ends before it changes anything.
  return flags.fs.TryParse(args, &text, &help).ok() && !help && flags.use;
}

void processCreateKey(const Args& args) {
  std::string keys_folder;
  {
    auto l = ReadRecords();
    keys_folder = appConfig.KeysFolder;
  }
  CreateKeyFlags flags(keys_folder);
  FlagSet& fs = flags.fs;
  auto& algorithm = flags.algorithm;
  auto& passphrase = flags.passphrase;
  auto& dir = flags.dir;
  auto& use = flags.use;
  fs.Parse(args);

  if (RSAKeyBits(algorithm) == 0) logger.Fatal("Invalid algorithm (valid: rsa-1024, rsa-2048 or rsa-4096)");
  // The keys folder setting is one of the program's own folders and
  // belongs to the application folder like at start-up; a folder typed on
  // the command line is taken as typed.
  const std::string folder = fs.Given("d") ? ExpandPath(dir) : ResolveFolder(dir);

  // The new key is configured only once the bank's servers know it: it is
  // set up on a scratch copy of the two fields first.
  Config chosen;
  KeyPairResult pair = CreateKeyPair(algorithm, passphrase, folder, use ? &chosen : nullptr);
  auto fail_with_step = [&pair] {
    logger.Fatalf(CreateKeyErrorFormat(pair.failed_step), pair.status.message());
  };
  if (!pair.status.ok() && pair.failed_step != KeyPairStep::kEncryptPassword) fail_with_step();
  logger.Print("Key generated successfully.");
  logger.Printf("Private Key file: %s", pair.private_key_file);
  logger.Printf("Public Key file : %s", pair.public_key_file);
  if (!use) return;
  if (!pair.status.ok()) fail_with_step();

  if (!ImportIntoBankMailboxes(pair.public_key)) {
    logger.Fatalf("The configured private key was not changed; the new key pair stays in {%s}.", folder);
  }
  {
    auto l = WriteRecords();
    appConfig.PrivateKey = chosen.PrivateKey;
    appConfig.PrivateKeyPassword = chosen.PrivateKeyPassword;
  }
  logger.Print("Private Key configured successfully.");
  SaveConfiguration();
}

void processAutoConfig(const Args& args) {
  FlagSet fs("autoconfig");
  auto& user = fs.String("user", "", "server user");
  auto& pwd = fs.Secret("pwd", "server user password");
  fs.Parse(args);

  logger.Print(
      "Warning ! This process will configure your mailbox with your credentials and create a SSH key, "
      "which will be encrypted with your mailbox password.");
  bool first_execution;
  {
    auto l = ReadRecords();
    first_execution = appConfig.FirstExecution;
  }
  if (!first_execution) {
    logger.Print("Your client is already configured, are you sure you want to continue ? (y/n)");
    auto answer = ReadOneWord();
    if (!answer.ok()) logger.Fatal(answer.message());
    if (!IsYes(answer.value())) logger.Fatal("Configuration cancelled");
  }
  logger.Print("Working...");
  // The password protects the new private key and logs in at the portal:
  // an empty one is a password the user did not enter.
  if (!TrimAsciiSpace(user).empty() && pwd.empty()) {
    logger.Fatal("Configuration failed. Error: the password was not entered (-pwd)");
  }
  AutoConfigureKey key;
  if (Status s = AutoConfigure(user, pwd, &key); !s.ok()) logger.Fatalf("Configuration failed. Error: %s", s.message());
  if (!key.configured) {
    logger.Printf(
        "The configured private key stays: no mailbox on the bank's servers took the new key. The new key pair is "
        "{%s} and {%s}.",
        key.private_key_file, key.public_key_file);
  }
  logger.Print("Configuration completed sucessfully.");
}

}  // namespace qor
