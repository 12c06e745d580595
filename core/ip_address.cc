#include "core/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qor {

bool IsIpAddress(const std::string& host) {
  // The buffer is sized for the larger IPv6 form; inet_pton returns 1 only when it parses.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace qor
