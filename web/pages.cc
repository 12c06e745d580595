// The first-execution, logoff, help and about pages.
#include <optional>
#include <string>

#include "core/config.h"
#include "core/format.h"
#include "core/languages.h"
#include "portal/first_execution.h"
#include "transfer/service.h"
#include "web/handlers.h"
#include "web/http_manager.h"

namespace qor::web {
namespace {

// The language picked on GET, the set-up on POST; a set-up that succeeds
// sends the browser on to the mailbox list and returns nothing.
std::optional<Page> FirstExecutionPage(const Request& request, Response& response) {
  Page page{"FirstExecution", {}};
  PageData& data = page.data;
  data.title_id = "InitialConfiguration";

  if (request.method == "GET") {
    std::string lang = request.Text("lang");
    if (IsLanguageCode(lang)) {
      auto l = WriteRecords();
      appConfig.Language = lang;
    }
  } else {
    std::string user = request.Text("user");
    // A refused set-up keeps the user name in the form.
    data.values["User"] = tmpl::Value::String(user);
    if (user.empty()) {
      data.messages.AddID("Errors", "UserNameNotEntered");
    } else {
      // Set-ups are serialised inside: a second post waits for the first.
      Status status = AutoConfigure(user, request.Raw("password"));
      if (status.ok()) {
        response.SeeOther("/");
        return std::nullopt;
      }
      data.messages.Add("Errors",
                        Format("%s %s", LanguageForID("ConfigurationFailed"), EscapeHTML(status.message())));
    }
  }

  data.values["Config"] = ConfigValue();
  data.values["Languages"] = LanguagesValue();
  return page;
}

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

Page HelpPage() {
  Page page{"Help", {}};
  page.data.title_id = "Help";
  page.data.with_messages = false;
  return page;
}

Page AboutPage() {
  Page page{"About", {}};
  PageData& data = page.data;
  data.title_id = "About";
  data.values["Records"] = tmpl::Value::MapOf({{"Config", ConfigValue()}});
  // The language is shown by its name.
  data.values["Languages"] = LanguagesValue();
  return page;
}

}  // namespace

void handlerFirstExecution(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  if (std::optional<Page> page = FirstExecutionPage(request, response)) Render(response, *page);
}

void handlerLogoff(const Request&, Response& response) {
  Render(response, LogoffPage());
  // The answer is in the response already; the server sends it before it
  // stops.
  ShutdownHTTPConfig();
}

void handlerHelp(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET"})) return;
  Render(response, HelpPage());
}

void handlerAbout(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET"})) return;
  Render(response, AboutPage());
}

}  // namespace qor::web
