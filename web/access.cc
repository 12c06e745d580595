#include "web/access.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/app.h"
#include "core/ascii.h"
#include "core/config.h"
#include "core/base64.h"
#include "core/format.h"
#include "core/html_escape.h"
#include "core/percent_encoding.h"
#include "core/unicode.h"
#include "core/ip_address.h"
#include "crypto/crypt.h"
#include "crypto/secret.h"
#include "web/routes.h"
#include "web/text.h"

namespace qor::web {

namespace {

void Refuse(Response& response, int status, const std::string& text) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = text + "\n";
}

struct HostPort {
  std::string host;
  std::string port;  // "" when none was given
};

// "name", "name:port", "[v6]" or "[v6]:port".
std::optional<HostPort> SplitHostPort(std::string_view text) {
  HostPort out;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      out.port = std::string(rest.substr(1));
    }
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') != colon) return std::nullopt;  // bare IPv6
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(text.substr(colon + 1));
  }
  for (char c : out.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return out;
}

// The password of an "Authorization: Basic ..." header; nullopt without one.
std::optional<std::string> BasicPassword(const std::string& header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size() || !EqualFold(header.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  auto decoded = Base64Decode(TrimUnicodeSpace(std::string_view(header).substr(kScheme.size())));
  if (!decoded.ok()) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// The token as it stands in a URL query and in the cookie: letters, digits
// and "-._~" as they are, every other byte as %XX. A token chosen through
// the environment may hold anything.
std::string EscapeToken(std::string_view token) { return PercentEncode(token); }

// The query value of "token" (decoded); nullopt without one.
std::optional<std::string> QueryToken(const Request& request) {
  for (auto& [name, value] : DecodeForm(request.raw_query)) {
    if (name == "token") return std::move(value);
  }
  return std::nullopt;
}

// The query as sent, without its "token" parameters.
std::string QueryWithoutToken(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto pairs = DecodeForm(piece);
    if (!piece.empty() && (pairs.empty() || pairs.front().first != "token")) {
      if (!out.empty()) out += '&';
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

bool HasTokenCookie(const AccessRules& rules, const Request& request) {
  const std::string header = request.Header("Cookie");
  std::string_view rest = header;
  bool found = false;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view pair = TrimUnicodeSpace(rest.substr(0, semi));
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == kTokenCookie) {
      auto decoded = DecodeForm("v=" + std::string(pair.substr(eq + 1)));
      // Every cookie of that name is compared, so that the time taken does
      // not tell which one matched.
      if (!decoded.empty() && SameSecret(decoded.front().second, rules.token)) found = true;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return found;
}

// The answer to a loopback request without the token: a short page in the
// configured language that sends the user to the address qor printed.
void RefuseWithoutToken(const AccessRules& rules, Response& response) {
  std::string language;
  {
    auto l = ReadRecords();
    language = appConfig.Language;
  }
  const std::string title = EscapeHTML(LanguageForID("AccessTokenRequired"));
  const std::string text = EscapeHTML(LanguageForID("OpenTheAddressQorPrinted"));
  response.status = 401;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.SetHeader("Cache-Control", "no-store");
  if (!rules.password.empty()) {
    response.SetHeader("WWW-Authenticate", "Basic realm=\"qor configurator\", charset=\"UTF-8\"");
  }
  response.body = "<!DOCTYPE html>\n<html lang=\"" + EscapeHTML(language) +
                  "\">\n<head><meta charset=\"utf-8\">"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
                  title + "</title></head>\n<body>\n<h1>" + title + "</h1>\n<p>" + text + "</p>\n</body>\n</html>\n";
}

// Loopback requests: the token in the query (traded for the cookie), the
// cookie, or the remote-access password when one is set.
Access CheckToken(const AccessRules& rules, const Request& request, Password password, Response& response) {
  if (auto sent = QueryToken(request); sent && SameSecret(*sent, rules.token)) {
    // The token leaves the address bar (and the browser's history) at once.
    // The clean path starts with exactly one "/": "//host/" would send the
    // browser to another site.
    std::string location = EscapeURLPath(CleanRequestPath(request.path));
    if (std::string query = QueryWithoutToken(request.raw_query); !query.empty()) location += "?" + query;
    response.SeeOther(location);
    response.SetHeader("Set-Cookie",
                       std::string(kTokenCookie) + "=" + EscapeToken(rules.token) + "; Path=/; HttpOnly; SameSite=Strict");
    response.SetHeader("Cache-Control", "no-store");
    return Access::kRefused;
  }
  if (HasTokenCookie(rules, request)) return Access::kGranted;
  if (password == Password::kUnchecked) return Access::kNeedsPassword;
  if (password == Password::kRight) return Access::kGranted;
  RefuseWithoutToken(rules, response);
  return Access::kRefused;
}

// The accounts of a QOR_CONFIGURATOR_USERS value: names or ids,
// comma-separated, blanks around them ignored.
Result<std::vector<uid_t>> ParseAccounts(std::string_view list) {
  std::vector<uid_t> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry(TrimUnicodeSpace(list.substr(0, comma)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry.find_first_not_of("0123456789") == std::string::npos) {
      // An id: 4294967295 is the kernel's "no account", and a larger
      // number must not wrap around to another account (root).
      constexpr uint64_t kLargestId = std::numeric_limits<uid_t>::max() - 1;
      uint64_t id = 0;
      for (char c : entry) {
        id = id * 10 + static_cast<uint64_t>(c - '0');
        if (id > kLargestId) {
          return Status::Error(Format("%s names {%s}, which is no account id", kUsersVariable, entry));
        }
      }
      out.push_back(static_cast<uid_t>(id));
      continue;
    }
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(entry.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return Status::Error(Format("%s names the unknown account {%s}", kUsersVariable, entry));
    }
    out.push_back(found->pw_uid);
  }
  return out;
}

// The number of characters of text; a byte that is not UTF-8 counts as one.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    uint32_t r;
    int n = DecodeUTF8(text, i, &r);
    i += n > 0 ? static_cast<size_t>(n) : 1;
  }
  return count;
}

// A loopback peer: true when its account is one of rules.accounts;
// otherwise a 403 page that names the cause: no account could be looked up,
// the peer's socket is no longer held by its program, or its account is
// not let in (and how to let it in).
bool CheckPeerAccount(const AccessRules& rules, const PeerAccount& peer, Response& response) {
  if (peer.uid && std::find(rules.accounts.begin(), rules.accounts.end(), *peer.uid) != rules.accounts.end()) {
    return true;
  }
  response.status = 403;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.SetHeader("Cache-Control", "no-store");
  std::string text;
  if (!peer.unavailable.empty()) {
    text = "qor cannot find out which account this connection comes from, so it serves none: " +
           EscapeHTML(peer.unavailable) + ".";
  } else if (!peer.uid) {
    text = "The program that opened this connection no longer holds it (it has closed it, or its side is gone), "
           "so the connection belongs to no account and qor does not serve it.";
  } else {
    text = "This account may not use the configurator. It serves the account that runs qor and root; to let "
           "another account in, start qor with the environment variable " +
           std::string(kUsersVariable) + " set to its name (names or ids, comma-separated).";
  }
  response.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                  "content=\"width=device-width, initial-scale=1\"><title>Forbidden</title></head>\n<body>\n"
                  "<h1>Forbidden</h1>\n<p>" + text + "</p>\n</body>\n</html>\n";
  return false;
}

// True when request changes state: any POST, a GET or HEAD with a
// non-empty "op" or "lang", any request to "/logoff".
bool ChangesState(const Request& request) {
  if (request.path == "/logoff" || request.method == "POST") return true;
  if (request.method == "GET" || request.method == "HEAD") {
    return !request.Text("op").empty() || !request.Text("lang").empty();
  }
  return false;
}

// Refuses (403) a request that changes state and whose Sec-Fetch-Site is
// "cross-site" or "same-site", or whose Origin names another host or port
// than its Host header, or whose Origin is "null" (an opaque origin, also
// what a browser sends for a page's own form under the pages' no-referrer
// policy) without Sec-Fetch-Site "same-origin". Requests without these
// headers pass.
bool CheckSameOrigin(const Request& request, Response& response) {
  if (!ChangesState(request)) return true;
  std::string site = AsciiLower(request.Header("Sec-Fetch-Site"));
  bool refused = site == "cross-site" || site == "same-site";
  std::string origin = request.Header("Origin");
  if (!refused && origin == "null") {
    // Under the pages' no-referrer policy a browser sends "null" for the
    // pages' own forms too; it then says where the request came from.
    refused = site != "same-origin";
  } else if (!refused && request.headers.count("origin")) {
    size_t scheme_end = origin.find("://");
    std::optional<HostPort> from, to = SplitHostPort(request.Header("Host"));
    std::string default_port = "80";
    if (scheme_end != std::string::npos) {
      if (EqualFold(origin.substr(0, scheme_end), "https")) default_port = "443";
      from = SplitHostPort(std::string_view(origin).substr(scheme_end + 3));
    }
    refused = !from || !to || !EqualFold(from->host, to->host) ||
              (from->port.empty() ? default_port : from->port) != (to->port.empty() ? "80" : to->port);
  }
  if (refused) {
    Refuse(response, 403, "Forbidden: a page of another site cannot change the configuration.");
    return false;
  }
  return true;
}

}  // namespace

Result<AccessRules> AccessRulesFromEnvironment(const std::string& address) {
  AccessRules rules;
  if (const char* p = std::getenv(kPasswordVariable)) rules.password = p;
  if (!rules.password.empty() && CharacterCount(rules.password) < kMinPasswordLength) {
    return Status::Error(Format("%s is shorter than %d characters: choose a longer password", kPasswordVariable,
                                static_cast<int>(kMinPasswordLength)));
  }
  rules.accounts = {geteuid(), getuid(), 0};
  if (const char* u = std::getenv(kUsersVariable)) {
    auto accounts = ParseAccounts(u);
    if (!accounts.ok()) return accounts.status();
    rules.accounts.insert(rules.accounts.end(), accounts->begin(), accounts->end());
  }
  if (const char* t = std::getenv(kTokenVariable)) rules.token = t;
  if (rules.token.empty()) rules.token = RandomHex(32);
  if (rules.token.empty()) return Status::Error("no random source for the access token");
  if (!address.empty()) rules.host_names.push_back(address);
  if (!hostName.empty()) rules.host_names.push_back(hostName);
  return rules;
}

std::string TokenURL(const std::string& host, int port, const std::string& token) {
  return "http://" + host + ":" + std::to_string(port) + "/?token=" + EscapeToken(token);
}

bool IsLoopbackAddress(std::string_view ip) {
  std::string text(ip);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, kLoopback)) return true;
  return std::equal(v6, v6 + 12, kMapped) && v6[12] == 127;
}

Password SentPassword(const AccessRules& rules, const Request& request) {
  if (rules.password.empty() || !BasicPassword(request.Header("Authorization"))) return Password::kNone;
  return Password::kUnchecked;
}

bool PasswordIsRight(const AccessRules& rules, const Request& request) {
  auto sent = BasicPassword(request.Header("Authorization"));
  return !rules.password.empty() && sent && SameSecret(*sent, rules.password);
}

Access DecideAccess(const AccessRules& rules, const Request& request, const PeerAccount& peer, Password password,
                    Response& response) {
  const bool loopback = IsLoopbackAddress(request.remote_addr);
  if (loopback && !CheckPeerAccount(rules, peer, response)) return Access::kRefused;
  if (!loopback) {
    if (rules.password.empty()) {
      Refuse(response, 403,
             "Forbidden: the configurator answers only this machine. To allow other machines, start qor "
             "with the environment variable " + std::string(kPasswordVariable) +
                 " set to a password and sign in with it.");
      return Access::kRefused;
    }
    if (password == Password::kUnchecked) return Access::kNeedsPassword;
    if (password != Password::kRight) {
      Refuse(response, 401, "Unauthorized: enter the configurator password.");
      response.SetHeader("WWW-Authenticate", "Basic realm=\"qor configurator\", charset=\"UTF-8\"");
      return Access::kRefused;
    }
  }

  // HTTP/1.0 clients may send no Host; browsers always do.
  if (request.headers.count("host")) {
    auto host = SplitHostPort(request.Header("Host"));
    bool allowed = false;
    if (host) {
      allowed = IsIpAddress(host->host) || EqualFold(host->host, "localhost");
      for (const std::string& name : rules.host_names) allowed = allowed || EqualFold(host->host, name);
    }
    if (!allowed) {
      Refuse(response, 403, "Forbidden: unknown host name.");
      return Access::kRefused;
    }
  }
  if (loopback && !IsAssetPath(CleanRequestPath(request.path))) {
    if (Access token = CheckToken(rules, request, password, response); token != Access::kGranted) return token;
  }
  return CheckSameOrigin(request, response) ? Access::kGranted : Access::kRefused;
}

}  // namespace qor::web
