#include "web/access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <optional>

#include "core/app.h"
#include "core/helpers.h"
#include "core/base64.h"
#include "core/crypt.h"
#include "web/text.h"

namespace qor::web {

namespace {

void Refuse(Response& response, int status, const std::string& text) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = text + "\n";
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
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
  auto decoded = Base64Decode(TrimSpace(std::string_view(header).substr(kScheme.size())));
  if (!decoded.ok()) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// Compares digests so that neither the content nor the length of the
// password shows in the time taken.
bool SamePassword(const std::string& a, const std::string& b) {
  std::string x = CreateHash(a), y = CreateHash(b);
  return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

}  // namespace

AccessRules AccessRulesFromEnvironment(const std::string& address) {
  AccessRules rules;
  if (const char* p = std::getenv(kPasswordVariable)) rules.password = p;
  if (!address.empty()) rules.host_names.push_back(address);
  if (!hostName.empty()) rules.host_names.push_back(hostName);
  return rules;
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

bool CheckAccess(const AccessRules& rules, const Request& request, Response& response) {
  if (!IsLoopbackAddress(request.remote_addr)) {
    if (rules.password.empty()) {
      Refuse(response, 403,
             "Forbidden: the configurator answers only this machine. To allow other machines, start qor "
             "with the environment variable " + std::string(kPasswordVariable) +
                 " set to a password and sign in with it.");
      return false;
    }
    auto sent = BasicPassword(request.Header("Authorization"));
    if (!sent || !SamePassword(*sent, rules.password)) {
      Refuse(response, 401, "Unauthorized: enter the configurator password.");
      response.SetHeader("WWW-Authenticate", "Basic realm=\"qor configurator\", charset=\"UTF-8\"");
      return false;
    }
  }

  if (!request.headers.count("host")) return true;  // HTTP/1.0 clients; browsers always send it
  auto host = SplitHostPort(request.Header("Host"));
  bool allowed = false;
  if (host) {
    allowed = IsIPLiteral(host->host) || EqualFold(host->host, "localhost");
    for (const std::string& name : rules.host_names) allowed = allowed || EqualFold(host->host, name);
  }
  if (!allowed) {
    Refuse(response, 403, "Forbidden: unknown host name.");
    return false;
  }
  return true;
}

bool ChangesState(const Request& request) {
  if (request.path == "/logoff" || request.method == "POST") return true;
  if (request.method == "GET" || request.method == "HEAD") {
    return !request.Text("op").empty() || !request.Text("lang").empty();
  }
  return false;
}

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

}  // namespace qor::web
