// Connection probes: can the bank's endpoints (or one given endpoint) be
// reached from here? A probe opens a TCP or TLS connection, sends a plain
// HTTP request line to HTTPS endpoints, keeps the beginning of the first
// line the server sends and the address that was reached, and writes the
// outcome into the Server record (portal/servers.h). It never
// authenticates, sends no secret and checks no certificate.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "portal/servers.h"

namespace qor {

// Bound of the TCP connect (and, for TLS, of the handshake too).
inline constexpr std::chrono::seconds kProbeConnectTimeout{10};
// How long a probe reads after the connection is established.
inline constexpr std::chrono::seconds kProbeReadTimeout{5};
// The most of the first line that a probe keeps.
inline constexpr size_t kReceivedMax = 21;

// Probes each server in turn, one after another, setting Connectable,
// Received and Resolved (cleared first) by Protocol:
//   "" or "SSH"  TCP; a failed connect leaves Resolved naming the address
//                tried ("" when the name did not resolve);
//   "TLS"        TLS without certificate checks; a failure leaves all empty;
//   "HTTPS"      as "TLS", then "GET /<Path> HTTP/1.1" with a Host header;
//   other        nothing is attempted.
// On an open connection everything the server sends is read until it
// closes or kProbeReadTimeout passes.
void TestConnection(const std::vector<Server*>& servers);

// Accumulates what a server sends and keeps the part that Received shows:
// up to the first CR or, when the data holds no CR, the first LF; at most
// kReceivedMax bytes, and kReceivedMax when there is neither.
class FirstLine {
 public:
  void Add(std::string_view data);
  std::string Text() const;

 private:
  std::string head_;          // the first kReceivedMax bytes
  size_t seen_ = 0;           // bytes added so far
  size_t cr_ = kReceivedMax;  // position of the first CR, capped
  size_t lf_ = kReceivedMax;  // position of the first LF, capped
  bool has_cr_ = false;
  bool has_lf_ = false;
};

}  // namespace qor
