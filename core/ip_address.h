// Whether a host text is a numeric address rather than a name.
#pragma once

#include <string>

namespace qor {

// True when host is an IPv4 address in dotted form or an IPv6 address
// (without brackets), as inet_pton reads them.
bool IsIpAddress(const std::string& host);

}  // namespace qor
