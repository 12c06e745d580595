// Who may use the configurator. The pages have no login of their own, and
// they edit commands that the service runs, so the server refuses:
//   - peers outside the loopback range, unless the environment variable
//     QOR_CONFIGURATOR_PASSWORD is set and the request carries it as an
//     HTTP Basic password (any user name);
//   - a Host header that names neither an IP address, "localhost", the
//     configured address nor this machine (a page of another site whose
//     name was pointed at this machine);
//   - a request that changes something and comes from a page of another
//     site (Sec-Fetch-Site, Origin).
// Each check either lets the request go on (true) or fills the refusal into
// the response (false).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/page.h"

namespace qor::web {

struct AccessRules {
  // The remote-access password; empty: peers outside loopback are refused.
  std::string password;
  // Host names accepted besides IP literals and "localhost": the configured
  // address and the machine's host name (compared in any letter case).
  std::vector<std::string> host_names;
};

// The environment variable that enables remote access.
inline constexpr const char* kPasswordVariable = "QOR_CONFIGURATOR_PASSWORD";

// The rules of this process: the password from the environment and the
// given address together with hostName.
AccessRules AccessRulesFromEnvironment(const std::string& address);

// 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopbackAddress(std::string_view ip);

// The peer check (403 or 401) and the Host check (403), in that order.
bool CheckAccess(const AccessRules& rules, const Request& request, Response& response);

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
