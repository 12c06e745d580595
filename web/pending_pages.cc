// Stand-ins for the pages that are still being built: each checks its
// method and renders its template with its title. Each entry goes away
// when its page arrives.
#include "web/handlers.h"

namespace qor::web {

namespace {

void StandIn(const Request& request, Response& response, std::initializer_list<std::string_view> methods,
             const std::string& name, const std::string& title_id, const std::string& fixed_title = "") {
  if (!AllowMethods(request, response, methods)) return;
  PageData data;
  data.title_id = title_id;
  data.fixed_title = fixed_title;
  Render(response, name, data);
}

}  // namespace

void handlerConfig(const Request& r, Response& w) { StandIn(r, w, {"GET", "POST"}, "Config", "Settings"); }
void handlerKeys(const Request& r, Response& w) { StandIn(r, w, {"GET", "POST"}, "Keys", "SSHKeys"); }
void handlerMailboxConfig(const Request& r, Response& w) {
  StandIn(r, w, {"GET", "POST"}, "MailboxConfig", "MailboxSettings");
}
void handlerSendFolderConfig(const Request& r, Response& w) {
  StandIn(r, w, {"GET", "POST"}, "MailboxConfigSendFolders", "MailboxSendFolderSettings");
}
void handlerReceiveFolderConfig(const Request& r, Response& w) {
  StandIn(r, w, {"GET", "POST"}, "MailboxConfigReceiveFolders", "MailboxReceiveFolderSettings");
}

}  // namespace qor::web
