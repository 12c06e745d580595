// Who may use the configurator. The pages edit commands that the service
// runs and hold the mailbox passwords, so the server refuses:
//   - on loopback, a connection whose socket belongs to another account than
//     the one that runs qor, root or an account named in the environment
//     variable QOR_CONFIGURATOR_USERS (the kernel says whose socket it is);
//   - peers outside the loopback range, unless the environment variable
//     QOR_CONFIGURATOR_PASSWORD is set and the request carries it as an
//     HTTP Basic password (any user name);
//   - a Host header that names neither an IP address, "localhost", the
//     configured address nor this machine (a page of another site whose
//     name was pointed at this machine);
//   - on loopback, which every account of the machine can reach, a request
//     without the access token of this start (cookie "qor_token", or the
//     query parameter "token", which is traded for the cookie) or the
//     password above; the static assets need none;
//   - a request that changes something and comes from a page of another
//     site (Sec-Fetch-Site, Origin).
// Each check either lets the request go on (true) or fills the refusal into
// the response (false).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "web/page_framework.h"

namespace qor::web {

struct AccessRules {
  // The remote-access password; empty: peers outside loopback are refused.
  std::string password;
  // The accounts whose loopback connections are served: qor's own, root
  // and those of QOR_CONFIGURATOR_USERS.
  std::vector<uid_t> accounts;
  // The access token of this start; never empty.
  std::string token;
  // Host names accepted besides IP literals and "localhost": the configured
  // address and the machine's host name (compared in any letter case).
  std::vector<std::string> host_names;
};

// The environment variable that enables remote access.
inline constexpr const char* kPasswordVariable = "QOR_CONFIGURATOR_PASSWORD";
// Accounts besides qor's own and root that may use the configurator on
// loopback: names or ids, comma-separated.
inline constexpr const char* kUsersVariable = "QOR_CONFIGURATOR_USERS";
// The shortest password that kPasswordVariable may hold, in characters.
inline constexpr size_t kMinPasswordLength = 12;
// The environment variable that fixes the access token (used when set and
// not empty).
inline constexpr const char* kTokenVariable = "QOR_CONFIGURATOR_TOKEN";
// The cookie that carries the token.
inline constexpr const char* kTokenCookie = "qor_token";

// The rules of this process: the password from the environment, the token
// from the environment or 32 random bytes as hex, the accounts, and the
// given address together with hostName. Fails when the password is shorter
// than kMinPasswordLength, when QOR_CONFIGURATOR_USERS names an unknown
// account, or when the random source fails.
Result<AccessRules> AccessRulesFromEnvironment(const std::string& address);

// The address that lets the user in: "http://host:port/?token=" and the
// token, escaped for a URL query.
std::string TokenURL(const std::string& host, int port, const std::string& token);

// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(std::string_view ip);

// The account that owns the other end of a TCP connection on this
// machine: peer is the connection's remote address, local its address on
// this side (both AF_INET or AF_INET6). Asks the kernel's socket
// diagnostics; fails when the kernel knows no such socket.
Result<uid_t> LoopbackPeerAccount(const sockaddr_storage& peer, const sockaddr_storage& local);

// For a loopback connection whose socket belongs to account (nullopt: it
// could not be found out): true when the account is one of rules.accounts,
// otherwise a 403 that names kUsersVariable.
bool CheckPeerAccount(const AccessRules& rules, std::optional<uid_t> account, Response& response);

enum class Access {
  kGranted,
  kRefused,        // response holds the refusal
  kWrongPassword,  // the same, for a request that carried a wrong password
};

// The peer check (403 or 401), the Host check (403) and, for loopback
// peers, the token check, in that order. needs_token is false for the
// static assets. A valid "token" in the query is answered with the cookie
// and a 303 to the same address without it (the request goes no further).
Access CheckAccess(const AccessRules& rules, const Request& request, bool needs_token, Response& response);

// True when request changes state: any POST, a GET or HEAD with a non-empty
// "op" or "lang", any request to "/logoff" (request.path is the clean
// path).
bool ChangesState(const Request& request);

// Refuses (403) a request that changes state and whose Sec-Fetch-Site is
// "cross-site" or "same-site", or whose Origin names another host or port
// than its Host header, or whose Origin is "null" (an opaque origin, also
// what a browser sends for a page's own form under the pages' no-referrer
// policy) without Sec-Fetch-Site "same-origin". Requests without these
// headers pass.
bool CheckSameOrigin(const Request& request, Response& response);

}  // namespace qor::web
