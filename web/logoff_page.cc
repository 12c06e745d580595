// The logoff page, which stops the configurator.
#include "transfer/service.h"
#include "web/handlers.h"
#include "web/http_manager.h"

namespace qor::web {
namespace {

Page LogoffPage() {
  Page page{"Index", {}};
  PageData& data = page.data;
  data.title_id = "ConfiguratorStopped";
  // Not a mailbox list: the page says the configurator has stopped and what
  // happens to the transfers, which go on in service mode and otherwise
  // finish before the program ends.
  data.values["Records"] = tmpl::Value::MapOf({
      {"Stopped", tmpl::Value::Bool(true)},
      {"ServiceMode", tmpl::Value::Bool(daemonMode.load())},
  });
  return page;
}

}  // namespace

void handlerLogoff(const Request&, Response& response) {
  Render(response, LogoffPage());
  // The answer is in the response already; the server sends it before it
  // stops.
  ShutdownHTTPConfig();
}

}  // namespace qor::web
