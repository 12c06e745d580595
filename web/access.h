// Who may use the configurator. The pages edit commands that the service
// runs and hold the mailbox passwords, so the server refuses:
//   - on loopback, a connection whose socket belongs to another account than
//     the one that runs qor, root or an account named in the environment
//     variable QOR_CONFIGURATOR_USERS (the kernel says whose socket it is),
//     and one whose account cannot be told (its socket was closed);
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
// DecideAccess applies them all.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "web/page_framework.h"
#include "web/peer_account.h"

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
// account or an id that is no account id (above 4294967294), or when the
// random source fails.
Result<AccessRules> AccessRulesFromEnvironment(const std::string& address);

// The address that lets the user in: "http://host:port/?token=" and the
// token, escaped for a URL query.
std::string TokenURL(const std::string& host, int port, const std::string& token);

// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(std::string_view ip);

// What is known of the password (HTTP Basic, any user name) that a
// request carries.
enum class Password {
  kNone,       // none sent, or no password is set
  kUnchecked,  // sent, not checked yet
  kRight,
  kWrong,
};

// kUnchecked when a password is set and request carries one, else kNone.
Password SentPassword(const AccessRules& rules, const Request& request);

// True when the password that request carries is rules.password. Takes as
// long whatever it is.
bool PasswordIsRight(const AccessRules& rules, const Request& request);

enum class Access {
  kGranted,
  kRefused,        // response holds the refusal
  kNeedsPassword,  // decided by the password, which is still kUnchecked
};

// Whether request is served: every rule in one place, in this order.
//   1. A loopback peer must be an allowed account: peer is the account of
//      the other end (403 otherwise, naming its cause: the reason why no
//      account could be looked up, a socket that its program no longer
//      holds, or an account that QOR_CONFIGURATOR_USERS would let in).
//   2. A peer outside loopback needs the password (403 when none is set,
//      401 when it is missing or wrong).
//   3. A Host header must name an IP address, "localhost" or one of
//      rules.host_names (403).
//   4. On loopback, every path but the static assets needs the token: a
//      valid "token" in the query is answered with the cookie and a 303 to
//      the same address without it; else the cookie, else the password
//      (401 page otherwise).
//   5. A request that changes state must not come from a page of another
//      site (403).
// The server decides when the head of a request is in, with the account
// found when the connection was accepted, and again just before the page
// runs, with the account found then: both must let it in. Where the
// password decides and has not been checked, the answer is kNeedsPassword
// and the caller checks it at the pace of its throttle, then asks again.
Access DecideAccess(const AccessRules& rules, const Request& request, const PeerAccount& peer, Password password,
                    Response& response);

}  // namespace qor::web
