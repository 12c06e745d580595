#include "portal/provisioning.h"

#include <pugixml.hpp>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/build_info.h"
#include "core/crypt.h"
#include "core/format.h"
#include "core/helpers.h"
#include "core/unicode.h"
#include "core/languages.h"
#include "core/paths.h"
#include "portal/http_settings.h"
#include "portal/https_client.h"
#include "portal/servers.h"
#include "ssh/session.h"

namespace qor {

namespace {

// A reply body larger than this is refused; a folder list is far smaller.
constexpr std::size_t kMaxPortalReply = 4 << 20;

// What the portal request needs of a mailbox, copied out under the records
// lock.
struct Account {
  std::string name;
  std::string address;
  std::string user;
  std::string password;  // in clear
};

Result<Account> ReadAccount(const Mailbox& mb) {
  Account account;
  std::string stored;
  {
    auto l = ReadRecords();
    account.name = mb.Name;
    account.address = mb.Address;
    account.user = mb.User;
    stored = mb.Password;
  }
  if (!stored.empty()) {
    auto clear = Decrypt(stored, MachineKey());
    if (!clear.ok()) return clear.status();
    account.password = std::move(clear).value();
  }
  return account;
}

// The request text. Every value is escaped, so a password holding "<" or
// "&" reaches the portal intact and the document stays well-formed.
std::string RequestText(std::string_view op, const Account& account, const std::string* key) {
  std::string text = "<qor><op>" + EscapeHTML(op) + "</op><version>" + EscapeHTML(appInfo.Version) +
                     "</version><plataform>" + EscapeHTML(kBuildOS) + "</plataform><user>" +
                     EscapeHTML(account.user) + "</user><password>" + EscapeHTML(account.password) +
                     "</password>";
  if (key != nullptr) text += "<key>" + EscapeHTML(*key) + "</key>";
  return text + "</qor>";
}

std::string InvalidAddress(const std::string& address) {
  return Format("invalid server address {%s}", address);
}

// Posts the request text to the portal of the account's address. Returns
// the reply body on status 200; otherwise the transport error, "invalid
// user or password" (401, 403) or "the portal answered <status> <reason>".
Result<std::string> PortalRequest(const Account& account, std::string text) {
  HttpsPostRequest request;
  request.host = account.address;
  request.path = "/qor";
  request.user = account.user;
  request.password = account.password;
  request.fields.emplace_back("data", std::move(text));
  request.timeout = httpClientTimeout;
  request.max_reply = kMaxPortalReply;
  auto reply = PostMultipart(request);
  if (!reply.ok()) return reply.status();
  if (reply->status == 200) return std::move(reply->body);
  if (reply->status == 401 || reply->status == 403) return Status::Error("invalid user or password");
  const std::string reason = HttpStatusText(reply->status);
  return Status::Error(Format("the portal answered %d%s", reply->status, reason.empty() ? "" : " " + reason));
}

// The texts of the PATH elements under the Row elements of a Folders
// document, in document order. Only the character data directly inside a
// PATH counts.
Result<std::vector<std::string>> DecodeListFolderResult(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Status::Error(Format("XML syntax error: %s", parsed.description()));
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "Folders") {
    return Status::Error(Format("expected element type <Folders> but have <%s>", root.name()));
  }
  std::vector<std::string> paths;
  for (pugi::xml_node row : root.children("Row")) {
    for (pugi::xml_node path : row.children("PATH")) {
      std::string text;
      for (pugi::xml_node part : path.children()) {
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
      }
      paths.push_back(std::move(text));
    }
  }
  return paths;
}

// True when path may name local folders: no "." or ".." element, no
// backslash, no NUL.
bool IsSafeRemotePath(std::string_view path) {
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// True when path is the user's folder or lies below it ("/u" or "/u/...").
bool IsUserPath(std::string_view path, const std::string& user) {
  const std::string prefix = "/" + user;
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// The portal's paths that belong to the user and have no returned path
// below them, in reply order. Unsafe paths are dropped first and count for
// nothing.
std::vector<std::string> UserLeafPaths(const std::vector<std::string>& returned,
                                       const std::string& user) {
  std::vector<std::string> safe;
  for (const std::string& p : returned) {
    if (IsSafeRemotePath(p)) safe.push_back(p);
  }
  std::vector<std::string> kept;
  for (const std::string& p : safe) {
    if (!IsUserPath(p, user)) continue;
    bool has_child = false;
    for (const std::string& other : safe) {
      if (other.size() > p.size() + 1 && other.compare(0, p.size(), p) == 0 && other[p.size()] == '/') {
        has_child = true;
        break;
      }
    }
    if (!has_child) kept.push_back(p);
  }
  return kept;
}

// The second-level folders of the mailbox's account, "/a/b", listed over
// SFTP with the configured key, as a job connects.
Result<std::vector<std::string>> ListOverSFTP(const std::shared_ptr<Mailbox>& mb) {
  auto keys = LoadConfiguredKeys();
  if (!keys.ok()) return keys.status();
  const int64_t seq = appConfig.AddSequence();
  auto session = StartSFTPSession(seq, mb, keys->signer, keys->keys);
  if (!session.ok()) return session.status();

  std::vector<std::string> found;
  auto top = session->sftpClient->ReadDir("/");
  if (!top.ok()) return top.status();
  // A name cut for its length (long_name) names no folder.
  for (const auto& entry : top.value()) {
    if (!entry.is_dir || entry.long_name) continue;
    auto below = session->sftpClient->ReadDir("/" + entry.name);
    if (!below.ok()) continue;
    for (const auto& sub : below.value()) {
      if (sub.is_dir && !sub.long_name) found.push_back("/" + entry.name + "/" + sub.name);
    }
  }
  // The session closes as it goes out of scope, on every path.
  std::vector<std::string> safe;
  for (std::string& p : found) {
    if (IsSafeRemotePath(p)) safe.push_back(std::move(p));
  }
  return safe;
}

// True when word occurs in text and its first occurrence does not start
// the text.
bool OccursAfterStart(const std::string& text, std::string_view word) {
  std::size_t at = text.find(word);
  return at != std::string::npos && at > 0;
}

bool OccursAnyAfterStart(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (OccursAfterStart(text, w)) return true;
  }
  return false;
}

}  // namespace

MailboxFoldersResult AutoConfigureMailboxFolders(const std::shared_ptr<Mailbox>& mb) {
  auto account = ReadAccount(*mb);
  if (!account.ok()) return {0, 0, account.status()};

  std::vector<std::string> candidates;
  if (IsBankHost(account->address)) {
    auto body = PortalRequest(account.value(), RequestText("listfolder", account.value(), nullptr));
    if (!body.ok()) return {0, 0, body.status()};
    auto paths = DecodeListFolderResult(body.value());
    if (!paths.ok()) return {0, 0, paths.status()};
    candidates = UserLeafPaths(paths.value(), account->user);
  } else {
    auto listed = ListOverSFTP(mb);
    if (!listed.ok()) return {0, 0, listed.status()};
    candidates = std::move(listed).value();
  }

  std::string language;
  {
    auto l = ReadRecords();
    language = appConfig.Language;
  }
  auto text = [&](std::string_view id) { return std::string(LanguageForID(language, id)); };
  const std::string user_prefix = "/" + account->user;
  const std::string local_root = NormalizeFolderName(account->name);

  std::lock_guard provisioning(mb->provisioningMu);
  MailboxFoldersResult result;
  for (const std::string& p : candidates) {
    const std::string f = IsUserPath(p, account->user) ? p.substr(user_prefix.size()) : p;
    const std::string u = UnicodeUpper(f);
    const std::string environment = OccursAfterStart(u, "TEST") ? text("AutoConfigEnvironmentTest")
                                                                : text("AutoConfigEnvironmentProduction");
    const bool send = OccursAnyAfterStart(u, {"REMESSA", "ENVI", "SEND", "UPLOAD"});
    const bool receive =
        !send && OccursAnyAfterStart(u, {"RETORNO", "RECEB", "RECEP", "RECEIVE", "ERRO", "DOWNLOAD"});
    if (!send && !receive) continue;

    bool known = false;
    {
      auto l = ReadRecords();
      if (send) {
        for (const auto& folder : mb->SendFolders) known = known || folder->Remote == f;
      } else {
        for (const auto& folder : mb->ReceiveFolders) known = known || folder->Remote == f;
      }
    }
    if (known) continue;

    std::string relative;
    std::size_t start = 0;
    std::string last;
    while (true) {
      std::size_t end = f.find('/', start);
      last = f.substr(start, end == std::string::npos ? std::string::npos : end - start);
      relative = Join(relative, last);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const std::string local = Join("$Path", local_root, relative);

    if (send) {
      const std::string backup = Join("$Path", local_root, "Backup", relative);
      auto folder = std::make_shared<SenderFolder>();
      folder->Alias = Format(text("AutoConfigUploadFolder"), last, environment);
      folder->Local = local;
      folder->Remote = f;
      folder->Backup = backup;
      folder->RemoveBackupAfter = 30;
      {
        auto l = WriteRecords();
        mb->SendFolders.push_back(std::move(folder));
      }
      ++result.newSend;
      // A folder that cannot be created now is created before the next run.
      (void)CreateFolderIfNotExist(local);
      (void)CreateFolderIfNotExist(backup);
    } else {
      auto folder = std::make_shared<ReceiveFolder>();
      folder->Alias = u == "/ERRO" ? text("AutoConfigErrorFolder")
                                   : Format(text("AutoConfigDownloadFolder"), last, environment);
      folder->Local = local;
      folder->Remote = f;
      {
        auto l = WriteRecords();
        mb->ReceiveFolders.push_back(std::move(folder));
      }
      ++result.newReceive;
      (void)CreateFolderIfNotExist(local);
    }
  }
  if (result.newSend + result.newReceive > 0) result.status = appConfig.Save(configPath);
  return result;
}

Status AutoImportSSHKey(const std::shared_ptr<Mailbox>& mb, std::string_view publicKey) {
  auto account = ReadAccount(*mb);
  if (!account.ok()) return account.status();
  if (!IsServerAddress(account->address)) {
    return Status::Error("unable to create request. Error: " + InvalidAddress(account->address));
  }
  const std::string key(publicKey);
  auto body = PortalRequest(account.value(), RequestText("importssh", account.value(), &key));
  return body.ok() ? Status::OK() : body.status();
}

void ImportKeyIntoBankMailboxes(std::string_view publicKey,
                                const std::function<void(const std::string& address, const Status& result)>& report) {
  std::vector<std::shared_ptr<Mailbox>> mailboxes;
  {
    std::lock_guard table_lock(appConfig.mu);
    if (appConfig.Mailboxes) {
      for (const auto& [name, mb] : *appConfig.Mailboxes) mailboxes.push_back(mb);
    }
  }
  std::set<std::string> handled;
  for (const auto& mb : mailboxes) {
    if (!mb) continue;
    std::string address;
    {
      auto l = ReadRecords();
      address = mb->Address;
    }
    if (!IsBankHost(address) || !handled.insert(address).second) continue;
    report(address, AutoImportSSHKey(mb, publicKey));
  }
}

}  // namespace qor
