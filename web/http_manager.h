// The configurator's HTTP server ("HTTP manager"): the route table with its
// first-execution gate, the static assets and the server's life from start
// (which loads the page templates) to logoff. The HTTP library is used only
// inside http_manager.cc; everything else sees web::Request and
// web::Response.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "web/page.h"

namespace qor::web {

// Builds the server on address (empty: "localhost") and port (outside
// 1..65534: 9010), logs the two start lines and serves until the server is
// shut down (it then returns once the requests in progress have ended) or
// cannot listen (it then logs "Unable to start HTTP manager. Error:%s ").
// Requests from peers outside the loopback range need the password of the
// environment variable QOR_CONFIGURATOR_PASSWORD (HTTP Basic, any user
// name) and are refused without it.
void StartHTTPConfig(const std::string& address, int64_t port);

// Asks the running server to stop without waiting for it: it stops
// listening at once, lets the requests in progress (the caller's included)
// finish, and StartHTTPConfig then returns. Does nothing when no server
// runs.
void ShutdownHTTPConfig();

// One request through the route table: path cleaning and its redirects,
// the asset routes, the gate and the page handlers. The server calls it
// for every request that passed the access checks; tests may call it
// directly.
void Route(const Request& request, Response& response);

// The port the server listens on for a configured port: the port itself
// within 1..65534, else 9010.
int ListenPort(int64_t port);

// The request path in clean form: rooted, no empty, "." or ".." elements,
// a trailing slash kept ("/a//b/../c/" gives "/a/c/"; "" gives "/").
std::string CleanRequestPath(const std::string& path);

}  // namespace qor::web
