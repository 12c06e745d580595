// The configurator's route table: which handler answers which path, and the
// first-execution gate in front of the pages. The server calls Route for
// every request that passed the access checks; tests may call it directly.
#pragma once

#include <string>
#include <vector>

#include "web/page_framework.h"

namespace qor::web {

// The route table, exact paths and subtree prefixes.
struct RouteEntry {
  std::string path;
  bool subtree;
  Handler handler;
};

// The table, built at its first use; the server builds it before it serves.
const std::vector<RouteEntry>& RouteTable();

// One request through the route table: path cleaning and its redirects,
// the asset routes, the gate and the page handlers.
void Route(const Request& request, Response& response);

// The request path in clean form: rooted, no empty, "." or ".." elements,
// a trailing slash kept ("/a//b/../c/" gives "/a/c/"; "" gives "/").
std::string CleanRequestPath(const std::string& path);

// The static assets, which need no token: clean is a path in clean form.
bool IsAssetPath(const std::string& clean);

}  // namespace qor::web
