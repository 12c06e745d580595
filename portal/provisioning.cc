#include "portal/provisioning.h"

#include <pugixml.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/ascii.h"
#include "core/build_info.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/html_escape.h"
#include "core/unicode.h"
#include "core/languages.h"
#include "core/logger.h"
#include "core/paths.h"
#include "crypto/crypt.h"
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

// The offset of the first byte of text that is not part of well-formed
// UTF-8, or npos.
std::size_t FirstNonUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    uint32_t rune;
    const int n = DecodeUTF8(text, i, &rune);
    if (n == 0) return i;
    i += static_cast<std::size_t>(n);
  }
  return std::string_view::npos;
}

// The value of the charset parameter of a Content-Type field, "" when it
// has none.
std::string CharsetOf(std::string_view content_type) {
  std::size_t from = content_type.find(';');
  while (from != std::string_view::npos) {
    const std::size_t next = content_type.find(';', from + 1);
    std::string_view param =
        TrimAsciiSpace(content_type.substr(from + 1, next == std::string_view::npos ? next : next - from - 1));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && AsciiLower(TrimAsciiSpace(param.substr(0, eq))) == "charset") {
      std::string_view value = TrimAsciiSpace(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    from = next;
  }
  return "";
}

// The encoding named by the XML declaration at the start of body, "" when
// there is none or it names none.
std::string XmlDeclaredEncoding(std::string_view body) {
  if (body.substr(0, 5) != "<?xml") return "";
  const std::string_view decl = body.substr(0, body.find("?>"));
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  at = decl.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string_view::npos || decl[at] != '=') return "";
  at = decl.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || (decl[at] != '"' && decl[at] != '\'')) return "";
  const std::size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return "";
  return std::string(decl.substr(at + 1, end - at - 1));
}

// Windows-1252's characters for the bytes 0x80 to 0x9F; 0 where it has
// none.
constexpr uint16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The portal's reply as UTF-8 text: decoded from the encoding it declares
// (the charset of its Content-Type, else its XML declaration's), or, when
// it declares none, taken only when it is well-formed UTF-8. A folder name
// is then the same text in the reply, in "config.json" and on the disk.
Result<std::string> ReplyText(const std::string& content_type, const std::string& body) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string_view text = body;
  if (text.substr(0, 3) == kBom) text.remove_prefix(3);
  if (body.substr(0, 2) == "\xFE\xFF" || body.substr(0, 2) == "\xFF\xFE") {
    return Status::Error("the portal's reply is in UTF-16, which is not read");
  }
  std::string declared = CharsetOf(content_type);
  if (declared.empty()) declared = XmlDeclaredEncoding(text);
  const std::string encoding = AsciiLower(declared);
  auto bad_byte = [&](std::size_t at, std::string_view as) {
    return Status::Error(Format("the portal's reply is not %s: byte 0x%02X at offset %d", as,
                                static_cast<unsigned char>(text[at]), at));
  };
  if (encoding.empty() || encoding == "utf-8" || encoding == "utf8") {
    if (std::size_t at = FirstNonUTF8(text); at != std::string_view::npos) {
      return encoding.empty() ? Status::Error(Format("the portal's reply declares no encoding and is not UTF-8: "
                                                     "byte 0x%02X at offset %d",
                                                     static_cast<unsigned char>(text[at]), at))
                              : bad_byte(at, "UTF-8 as it declares");
    }
    return std::string(text);
  }
  if (encoding == "us-ascii" || encoding == "ascii") {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return bad_byte(i, "US-ASCII as it declares");
    }
    return std::string(text);
  }
  const bool latin1 = encoding == "iso-8859-1" || encoding == "iso8859-1" || encoding == "iso_8859-1" ||
                      encoding == "latin1" || encoding == "latin-1" || encoding == "l1";
  const bool windows1252 = encoding == "windows-1252" || encoding == "cp1252";
  if (!latin1 && !windows1252) {
    return Status::Error(Format("the portal's reply declares the encoding {%s}, which is not read "
                                "(UTF-8, US-ASCII, ISO-8859-1 and windows-1252 are)",
                                declared.substr(0, 64)));
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    uint32_t rune = c;
    if (windows1252 && c >= 0x80 && c <= 0x9F) {
      rune = kWindows1252[c - 0x80];
      if (rune == 0) return bad_byte(i, "windows-1252 as it declares");
    }
    AppendUTF8(&out, rune);
  }
  return out;
}

// Posts the request text to the portal of the account's address. Returns
// the reply on status 200; otherwise the transport error, "invalid user or
// password" (401, 403; Unauthenticated) or "the portal answered <status>
// <reason>" (Refused, "<status> <reason>" its answer).
Result<HttpsReply> PortalRequest(const Account& account, std::string text) {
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
  if (reply->status == 200) return reply;
  if (reply->status == 401 || reply->status == 403) return Status::Unauthenticated("invalid user or password");
  const std::string reason = HttpStatusText(reply->status);
  return Status::Refused("the portal answered ",
                         Format("%d%s", reply->status, reason.empty() ? "" : " " + reason));
}

// The texts of the PATH elements under the Row elements of a Folders
// document, in document order. Only the character data directly inside a
// PATH counts.
Result<std::vector<std::string>> DecodeListFolderResult(const std::string& body) {
  pugi::xml_document doc;
  // body is UTF-8 already, whatever its declaration says.
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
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
  std::set<std::string_view> safe;
  for (const std::string& p : returned) {
    if (IsSafeRemotePath(p)) safe.insert(p);
  }
  std::vector<std::string> kept;
  for (const std::string& p : returned) {
    if (!IsSafeRemotePath(p) || !IsUserPath(p, user)) continue;
    // The paths below p, if any, come first among those from p + "/" on
    // (after p + "/" itself, which is no path below p).
    const std::string below = p + "/";
    auto next = safe.lower_bound(below);
    if (next != safe.end() && *next == below) ++next;
    const bool has_child = next != safe.end() && next->starts_with(below);
    if (!has_child) kept.push_back(p);
  }
  return kept;
}

// The second-level folders of the mailbox's account, "/a/b", listed over
// SFTP with the configured key, as a job connects.
Result<std::vector<std::string>> ListOverSFTP(const std::shared_ptr<Mailbox>& mb) {
  auto keys = LoadConfiguredKeys();
  if (!keys.ok()) return keys.status();
  Result<int64_t> seq = appConfig.AddSequence();
  if (!seq.ok()) return seq.status();
  auto session = StartSFTPSession(*seq, mb, keys->signer, keys->keys);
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

// "{a}, {b}, {c}" for the first few of names, and " and N more" for the
// rest of total.
std::string SomeNames(const std::vector<std::string>& names, std::size_t total) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "{" : ", {") + n + "}";
  if (total > names.size()) out += Format(" and %d more", total - names.size());
  return out;
}

// Names a warning shows of what it is about.
constexpr std::size_t kNamesShown = 5;

// Drops the candidates whose names are not well-formed UTF-8 ("config.json"
// could not hold them as they are, so a folder made under the name would
// not be the folder stored), with one warning for them all.
void DropNonUTF8(std::vector<std::string>& candidates, const std::string& mailbox) {
  std::vector<std::string> shown;
  std::size_t dropped = 0;
  std::erase_if(candidates, [&](const std::string& p) {
    if (FirstNonUTF8(p) == std::string_view::npos) return false;
    if (shown.size() < kNamesShown) shown.push_back(p);
    ++dropped;
    return true;
  });
  if (dropped > 0) {
    logger.LogWarningf("Mailbox {%s}: %d of its remote folders left out, their names are not UTF-8: %s", mailbox,
                       dropped, SomeNames(shown, dropped));
  }
}

}  // namespace

MailboxFoldersResult AutoConfigureMailboxFolders(const std::shared_ptr<Mailbox>& mb) {
  auto account = ReadAccount(*mb);
  if (!account.ok()) return {0, 0, account.status()};

  std::vector<std::string> candidates;
  if (IsBankHost(account->address)) {
    auto reply = PortalRequest(account.value(), RequestText("listfolder", account.value(), nullptr));
    if (!reply.ok()) return {0, 0, reply.status()};
    auto body = ReplyText(reply->content_type, reply->body);
    if (!body.ok()) return {0, 0, body.status()};
    auto paths = DecodeListFolderResult(body.value());
    if (!paths.ok()) return {0, 0, paths.status()};
    candidates = UserLeafPaths(paths.value(), account->user);
  } else {
    auto listed = ListOverSFTP(mb);
    if (!listed.ok()) return {0, 0, listed.status()};
    candidates = std::move(listed).value();
  }

  DropNonUTF8(candidates, account->name);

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
  std::vector<std::string> left_out;  // the first few new folders past the bound
  std::size_t left_out_count = 0;
  // The mailbox's remote folders by kind; each candidate joins its kind's
  // set, so that one returned twice is new once.
  std::set<std::string> known_send, known_receive;
  {
    auto l = ReadRecords();
    for (const auto& folder : mb->SendFolders) known_send.insert(folder->Remote);
    for (const auto& folder : mb->ReceiveFolders) known_receive.insert(folder->Remote);
  }
  for (const std::string& p : candidates) {
    const std::string f = IsUserPath(p, account->user) ? p.substr(user_prefix.size()) : p;
    const std::string u = UnicodeUpper(f);
    const std::string environment = OccursAfterStart(u, "TEST") ? text("AutoConfigEnvironmentTest")
                                                                : text("AutoConfigEnvironmentProduction");
    const bool send = OccursAnyAfterStart(u, {"REMESSA", "ENVI", "SEND", "UPLOAD"});
    const bool receive =
        !send && OccursAnyAfterStart(u, {"RETORNO", "RECEB", "RECEP", "RECEIVE", "ERRO", "DOWNLOAD"});
    if (!send && !receive) continue;

    if (!(send ? known_send : known_receive).insert(f).second) continue;  // not new
    if (result.newSend + result.newReceive >= kMaxNewFolders) {
      if (left_out.size() < kNamesShown) left_out.push_back(f);
      ++left_out_count;
      continue;
    }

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
  if (left_out_count > 0) {
    logger.LogWarningf("Mailbox {%s}: %d of its new remote folders left out, at most %d are added at a time: %s",
                       account->name, left_out_count, kMaxNewFolders, SomeNames(left_out, left_out_count));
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
  auto reply = PortalRequest(account.value(), RequestText("importssh", account.value(), &key));
  return reply.ok() ? Status::OK() : reply.status();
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
