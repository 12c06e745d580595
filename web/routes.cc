// The route table and the way a request finds its handler.
#include "web/routes.h"

#include "core/config.h"
#include "core/paths.h"
#include "web/handlers.h"
#include "web/static_files.h"
#include "web/text.h"

namespace qor::web {

namespace {

// The first-execution gate: while FirstExecution is set every gated route
// shows the first-execution page. Read anew for every request.
Handler FirstExecutionGate(Handler handler) {
  return [handler = std::move(handler)](const Request& request, Response& response) {
    bool first_execution;
    {
      // The block ends l's lifetime before either handler runs, so only the read of FirstExecution
      // happens while l exists.
      auto l = ReadRecords();
      first_execution = appConfig.FirstExecution;
    }
    if (first_execution) {
      handlerFirstExecution(request, response);
    } else {
      handler(request, response);
    }
  };
}

// The entry for path: an exact path, else the longest subtree prefix ("/"
// takes whatever nothing else takes).
const RouteEntry& FindRoute(const std::string& path) {
  const RouteEntry* best = nullptr;
  // Exact entries return at once wherever they sit in the table, while subtree entries compete by
  // prefix length. "/js/app.js" matches both "/" and "/js/", and "/js/" wins with 4 characters
  // against 1; "/indexx" falls to "/".
  for (const RouteEntry& e : RouteTable()) {
    if (!e.subtree) {
      if (path == e.path) return e;
    } else if (path.compare(0, e.path.size(), e.path) == 0 && (!best || e.path.size() > best->path.size())) {
      best = &e;
    }
  }
  // best is never null for a rooted path, because every such path starts with the subtree entry
  // "/". Route passes only paths equal to their clean form, and those are rooted.
  return *best;
}

void Redirect(const Request& request, Response& response, const std::string& path) {
  std::string location = EscapeURLPath(path);
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  response.status = 301;
  response.SetHeader("Location", location);
}

}  // namespace

const std::vector<RouteEntry>& RouteTable() {
  // The function-local static is built once, on the first call, and C++ makes that construction
  // safe against concurrent first calls.
  static const std::vector<RouteEntry> table = {
      {"/js/", true, ServeAsset},
      {"/css/", true, ServeAsset},
      {"/img/", true, ServeAsset},
      {"/favicon.ico", false, ServeFavicon},
      {"/", true, FirstExecutionGate(handlerIndex)},
      {"/logoff", false, FirstExecutionGate(handlerLogoff)},
      {"/firstexecution", false, FirstExecutionGate(handlerFirstExecution)},
      {"/index", false, FirstExecutionGate(handlerIndex)},
      {"/help", false, FirstExecutionGate(handlerHelp)},
      {"/about", false, FirstExecutionGate(handlerAbout)},
      {"/transfers", false, FirstExecutionGate(handlerTransfers)},
      {"/logs", false, FirstExecutionGate(handlerLogs)},
      {"/send", false, FirstExecutionGate(handlerSend)},
      {"/mailboxconfig", false, FirstExecutionGate(handlerMailboxConfig)},
      {"/keys", false, FirstExecutionGate(handlerKeys)},
      {"/mailboxconfigsendfolder", false, FirstExecutionGate(handlerSendFolderConfig)},
      {"/mailboxconfigreceivefolder", false, FirstExecutionGate(handlerReceiveFolderConfig)},
      {"/config", false, FirstExecutionGate(handlerConfig)},
  };
  return table;
}

bool IsAssetPath(const std::string& clean) {
  for (std::string_view prefix : {"/js/", "/css/", "/img/"}) {
    if (clean.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return clean == "/favicon.ico";
}

std::string CleanRequestPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? path : "/" + path;
  std::string clean = Clean(p);
  // The input's trailing slash is restored on the cleaned result, except when that result is the
  // root, which already ends in one.
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Route(const Request& request, Response& response) {
  std::string clean = CleanRequestPath(request.path);
  // Any path not already in clean form gets a 301 to that form, e.g. "/a/./b" to "/a/b", so only
  // clean paths reach the table.
  if (clean != request.path) {
    Redirect(request, response, clean);
    return;
  }
  // "/js" matches no "/js/" prefix and would fall to the index page under "/", so it is redirected
  // to the slashed form first.
  if (request.path == "/js" || request.path == "/css" || request.path == "/img") {
    Redirect(request, response, request.path + "/");
    return;
  }
  FindRoute(request.path).handler(request, response);
}

}  // namespace qor::web
