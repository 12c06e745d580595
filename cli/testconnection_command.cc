/*
 * Probes server connections and logs one line per server. With neither an address nor a port
 * given, it tests every group that ConnectionTestGroups returns, using the rows of serverList that
 * each group names. Otherwise it builds one Server from the flags, checks it, and tests only that
 * one. The protocol comes from the flags: TLS, HTTPS, HTTP, or left unset.
 */
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "core/config.h"
#include "core/logger.h"
#include "portal/probes.h"
#include "portal/servers.h"

namespace qor {
namespace {

// One log line per server, numbered from 0; a failed one is an error line,
// which makes the command end with status 1.
void printTestConnectionResults(const std::vector<Server*>& servers) {
  for (size_t i = 0; i < servers.size(); ++i) {
    const Server& s = *servers[i];
    // Connected with data is an info line and connected without data is a warning; only a failed
    // connection is logged as an error.
    if (s.Connectable && !s.Received.empty()) {
      logger.LogInfof(
          "[%d] {%s:%d} {resolved %s} connection estabilished sucessfully, server sent: {%s}", i,
          s.Address, s.Port, s.Resolved, s.Received);
    } else if (s.Connectable) {
      logger.LogWarningf(
          "[%d] {%s:%d} {resolved %s} connection estabilished sucessfully, no data was sent by server",
          i, s.Address, s.Port, s.Resolved);
    } else {
      logger.LogErrorf("[%d] {%s:%d} {resolved %s} connection failed", i, s.Address, s.Port,
                       s.Resolved);
    }
  }
}

}  // namespace

void processTestConnection(const Args& args) {
  FlagSet fs("testconnection");
  std::string& address = fs.String("address", "", "server DNS or IP address");
  int64_t& port = fs.Int("port", 0, "server port");
  bool& tls = fs.Bool("tls", false, "use TLS for connection");
  std::string& path = fs.String("path", "", "path to access on http connection");
  fs.Parse(args);

  // The group test runs only when both flags are missing; "-port 443" alone still falls through
  // and ends with "Address not provided".
  if (address.empty() && port == kUnsetPort) {
    for (const ServerGroup& group : ConnectionTestGroups()) {
      std::vector<Server*> targets;
      for (size_t row : group.Rows) targets.push_back(&serverList[row]);
      logger.LogInfof("Testing connections to %s servers...", group.Type);
      TestConnection(targets);
      printTestConnectionResults(targets);
    }
    return;
  }
  if (address.empty()) logger.Fatal("Address not provided");
  if (port == kUnsetPort) logger.Fatal("Port not provided");
  if (port < kMinPort || port > kMaxPort) logger.Fatalf("Port {%d} is invalid (valid: 1 to 65535)", port);

  Server target;
  target.Address = address;
  target.Port = static_cast<int>(port);
  target.Path = path;
  // "-tls" alone gives TLS, "-tls -path /x" gives HTTPS, "-path /x" alone gives HTTP, and with
  // neither flag the Protocol is left as Server sets it.
  if (tls) {
    target.Protocol = path.empty() ? "TLS" : "HTTPS";
  } else if (!path.empty()) {
    target.Protocol = "HTTP";
  }
  // The single target lives on the stack, which is enough because it is tested and printed within
  // this call.
  std::vector<Server*> targets{&target};
  TestConnection(targets);
  printTestConnectionResults(targets);
}

}  // namespace qor
