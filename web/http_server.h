// The configurator's server on the HTTP library: it accepts the
// connections, reads the requests, runs the access checks before any body
// is read, hands each request to the route table on a worker thread and
// sends the answers. Start and the server's life around it are in
// web/http_manager.h.
#pragma once

#include <memory>

#include "core/status.h"
#include "web/access.h"

namespace qor::web {

class ConfiguratorServer {
 public:
  explicit ConfiguratorServer(AccessRules rules);
  // Stops the server if it still runs.
  ~ConfiguratorServer();

  // Listens on listen_fd (bound; the server owns it from now on) and
  // serves with at most connection_limit connections.
  Status Start(int listen_fd, bool ipv6, unsigned connection_limit);

  // Asks the server to stop; WaitForStop then returns. Safe from any
  // thread, more than once.
  void RequestStop();

  // Returns once a stop was asked for.
  void WaitForStop();

  // Stops listening, lets the requests in progress end with their answer
  // (for at most ten seconds once the pages are done) and closes every
  // connection.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::web
