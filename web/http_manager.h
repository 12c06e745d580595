// The configurator's HTTP server ("HTTP manager"): its life from start
// (which loads the page templates and writes the token file) to logoff.
// The server itself is in web/http_server.h and its route table in
// web/routes.h. The HTTP library is used only by the server and its
// request and answer conversion (http_server.cc, http_conversion.cc,
// answer_pipe.cc); everything else sees web::Request and web::Response.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

namespace qor::web {

// Builds the server on address (empty: "localhost") and port (outside
// 1..65534: 9010), logs the two start lines and serves until the server is
// shut down (it then returns once the requests in progress have ended) or
// cannot listen (it then logs "Unable to start HTTP manager. Error: %s").
// Requests from peers outside the loopback range need the password of the
// environment variable QOR_CONFIGURATOR_PASSWORD (HTTP Basic, any user
// name) and are refused without it.
void StartHTTPConfig(const std::string& address, int64_t port);

// Asks the running server to stop without waiting for it: it stops
// listening at once, lets the requests in progress (the caller's included)
// finish, and StartHTTPConfig then returns. Does nothing when no server
// runs.
void ShutdownHTTPConfig();

// The port the server listens on for a configured port: the port itself
// within 1..65535, the ports that the settings page and "config
// -configport" take, else 9010.
int ListenPort(int64_t port);

}  // namespace qor::web
