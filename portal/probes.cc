#include "portal/probes.h"

#include <algorithm>

#include "core/format.h"
#include "core/paths.h"
#include "ssh/connection.h"

namespace qor {
namespace {

using SteadyClock = std::chrono::steady_clock;

// "/" joined with path; bytes that cannot stand in a request line are
// percent-encoded, so the request stays one line.
std::string RequestPath(const std::string& path) {
  std::string joined = Join("/", path);
  if (!path.empty() && path.back() == '/' && joined != "/") joined += '/';
  std::string out;
  for (unsigned char c : joined) {
    if (c <= ' ' || c >= 0x7f) {
      out += Format("%%%02X", static_cast<int>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Probe(Server& server) {
  server.Connectable = false;
  server.Received.clear();
  server.Resolved.clear();

  Result<std::unique_ptr<Connection>> conn = Status::Error("");
  const std::string& p = server.Protocol;
  if (p.empty() || p == "SSH") {
    std::string tried;
    conn = Connection::DialTcp(server.Address, server.Port, kProbeConnectTimeout, &tried);
    if (!conn.ok()) {
      server.Resolved = tried;
      return;
    }
  } else if (p == "TLS" || p == "HTTPS") {
    // A probe sends nothing secret and believes nothing it receives: the
    // certificate is not checked.
    conn = Connection::DialTls(server.Address, server.Port, kProbeConnectTimeout, false);
    if (!conn.ok()) return;
  } else {
    return;
  }
  // Taken now: once the server has gone the socket may no longer know it.
  const std::string remote = (*conn)->RemoteAddress();
  server.Connectable = true;
  const auto deadline = SteadyClock::now() + kProbeReadTimeout;
  if (p == "HTTPS") {
    const std::string request =
        Format("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", RequestPath(server.Path), server.Address);
    if (!(*conn)->WriteAll(request, deadline).ok()) return;
  }
  FirstLine line;
  char buf[16384];
  while (true) {
    Result<size_t> n = (*conn)->Read(buf, sizeof buf, deadline);
    if (!n.ok() || *n == 0) break;
    line.Add(std::string_view(buf, *n));
  }
  server.Received = line.Text();
  server.Resolved = remote;
}

}  // namespace

void FirstLine::Add(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t pos = seen_ + i;
    if (pos < kReceivedMax) {
      head_ += data[i];
    } else if (has_cr_) {
      break;  // nothing later can change the cut
    }
    if (data[i] == '\r' && !has_cr_) {
      has_cr_ = true;
      cr_ = std::min(pos, kReceivedMax);
    }
    if (data[i] == '\n' && !has_lf_) {
      has_lf_ = true;
      lf_ = std::min(pos, kReceivedMax);
    }
  }
  seen_ += data.size();
}

std::string FirstLine::Text() const {
  size_t keep = kReceivedMax;
  if (has_cr_) {
    keep = cr_;
  } else if (has_lf_) {
    keep = lf_;
  }
  return head_.substr(0, std::min(keep, head_.size()));
}

void TestConnection(const std::vector<Server*>& servers) {
  for (Server* server : servers) Probe(*server);
}

}  // namespace qor
