// The keys page: lists the key files of the keys folder, creates a new key
// pair (optionally made the configured key and imported into the mailboxes
// on the bank's hosts) and hands a key file to the browser.
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/paths.h"
#include "crypto/key.h"
#include "portal/provisioning.h"
#include "web/editor_pages.h"
#include "web/handlers.h"
#include "web/run_pages.h"
#include "web/static_files.h"

namespace qor::web {

namespace {

// The catalogue id that reports a failed step of CreateKeyPair.
std::string_view KeyStepMessage(KeyPairStep step) {
  switch (step) {
    case KeyPairStep::kGenerate: return "UnableToCreateKey";
    case KeyPairStep::kExportPrivateKey:
    case KeyPairStep::kExportPublicKey: return "UnableToExportKey";
    case KeyPairStep::kWritePrivateKey: return "UnableToWritePrivateKey";
    case KeyPairStep::kWritePublicKey: return "UnableToWritePublicKey";
    case KeyPairStep::kEncryptPassword: return "UnableToEncrypPassword";
    case KeyPairStep::kNone: break;
  }
  return "UnableToCreateKey";
}

void CreateKey(const Request& request, const std::string& folder, Messages& messages) {
  std::string password = request.Text("password");
  std::string algorithm = request.Text("algorithm");
  if (RSAKeyBits(algorithm) == 0) {
    messages.AddID("Errors", "KeyAlgorithmNotSupported", {algorithm});
    return;
  }
  bool use_as_default = request.Text("useAsDefault") == "yes";
  KeyPairResult made = CreateKeyPair(algorithm, password, folder, use_as_default ? &appConfig : nullptr);
  if (!made.status.ok()) {
    messages.AddID("Errors", KeyStepMessage(made.failed_step), {made.status.message()});
    // The new key is the configured one already; only its passphrase
    // could not be stored, and the save goes on.
    if (made.failed_step != KeyPairStep::kEncryptPassword) return;
  }
  if (!use_as_default) {
    messages.AddID("Success", "KeyCreatedSucessfully", {algorithm});
    return;
  }
  if (!SaveAndReport(messages)) return;
  int imports = 0;
  ImportKeyIntoBankMailboxes(made.public_key, [&](const std::string& address, const Status& s) {
    ++imports;
    if (!s.ok()) messages.AddID("Errors", "PublicKeyImportFailed", {address, PortalErrorText(s)});
  });
  if (messages.Has("Errors")) return;
  // Without a mailbox on a bank server the key was made the configured one
  // but imported nowhere.
  messages.AddID("Success", imports > 0 ? "KeyCreatedAndImportedSucessfully" : "KeyCreatedAndConfigured",
                 {algorithm});
}

// Hands the key file id of folder to the browser as an attachment. Only a
// regular file of the folder itself is a key file: not a sub-folder, and
// not a link, which could lead to any file the service can read.
void ServeKeyFile(const std::string& folder, const std::string& id, const Request& request,
                  Response& response) {
  int err = ENOENT;
  const int fd = IsPlainEntryName(id) ? OpenRegularFile(Join(folder, id), &err) : -1;
  if (fd < 0) {
    response.status = 404;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = "404 page not found\n";
    return;
  }
  response.SetHeader("Content-Disposition", "attachment; filename=" + QuotedFileName(id));
  response.SetHeader("Content-Type", "application/octet-stream");
  // Served through the descriptor just checked, so that the entry cannot
  // be swapped for a link in between.
  ServeFile(request, response, "/proc/self/fd/" + std::to_string(fd));
  Files().CloseQuietly(fd);
}

// The configured private key as the page marks it: its file name when it
// lies in the keys folder, else its whole path.
std::string KeyInUse(const std::string& folder) {
  std::string key;
  {
    auto l = ReadRecords();
    key = appConfig.PrivateKey;
  }
  key = ExpandPath(key);
  if (key.compare(0, folder.size(), folder) == 0) {
    key.erase(0, folder.size());
    if (!key.empty() && key[0] == '/') key.erase(0, 1);
  }
  return key;
}

}  // namespace

std::optional<Page> KeysPage(const Request& request, Response& response) {
  Page page{"Keys", {}};
  PageData& data = page.data;
  data.title_id = "SSHKeys";
  Messages& messages = data.messages;

  std::string configured;
  {
    auto l = ReadRecords();
    configured = appConfig.KeysFolder;
  }
  std::string folder = ResolveFolder(configured);
  if (auto created = CreateResolvedFolderIfNotExist(configured); !created.ok()) {
    messages.AddID("Errors", "UnableToCreateKeysFolder", {created.message()});
  } else {
    std::string op = request.Raw("op");
    if (op == "create") {
      if (request.method == "POST") {
        CreateKey(request, folder, messages);
        data.redirect = "/keys";
        return page;
      }
    } else if (op == "download") {
      ServeKeyFile(folder, request.Text("id"), request, response);
      return std::nullopt;
    } else if (!op.empty()) {
      messages.AddID("Errors", "OperationNotSupported", {op});
    }
  }

  SortedListing listing = ListFolderSorted(folder, request, true, messages, "UnableToReadKeys");
  tmpl::List keys;
  for (const FileInfo& f : listing.files) keys.push_back(FileInfoValue(f));
  tmpl::Map records;
  records["Order"] = tmpl::Value::String(listing.order);
  records["OrderType"] = tmpl::Value::String(listing.order_type);
  records["Keys"] = tmpl::Value::ListOf(std::move(keys));
  records["KeyInUse"] = tmpl::Value::String(KeyInUse(folder));
  data.values["Records"] = tmpl::Value::MapOf(std::move(records));
  return page;
}

void handlerKeys(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  RunOnce(request, response, [&](Response& answer) {
    if (std::optional<Page> page = KeysPage(request, answer)) Answer(request, answer, std::move(*page));
  });
}

}  // namespace qor::web
