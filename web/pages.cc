// The first-execution, logoff, help and about pages.
#include "core/config.h"
#include "core/format.h"
#include "core/languages.h"
#include "transfer/first_execution.h"
#include "web/handlers.h"
#include "web/http_manager.h"

namespace qor::web {

void handlerFirstExecution(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  PageData data;
  data.title_id = "InitialConfiguration";

  if (request.method == "GET") {
    std::string lang = request.Text("lang");
    if (IsLanguageCode(lang)) {
      auto l = WriteRecords();
      appConfig.Language = lang;
    }
  } else {
    std::string user = request.Text("user");
    if (user.empty()) {
      data.messages.AddID("Errors", "UserNameNotEntered");
    } else {
      // Set-ups are serialised inside: a second post waits for the first.
      Status status = AutoConfigure(user, request.Raw("password"));
      if (status.ok()) {
        response.SeeOther("/");
        return;
      }
      data.messages.Add("Errors",
                        Format("%s %s", LanguageForID("ConfigurationFailed"), EscapeHTML(status.message())));
    }
  }

  data.values["Config"] = ConfigValue();
  data.values["Languages"] = LanguagesValue();
  Render(response, "FirstExecution", data);
}

void handlerLogoff(const Request&, Response& response) {
  PageData data;
  data.fixed_title = "Caixas Postais";
  data.values["Records"] = tmpl::Value::MapOf({});
  Render(response, "Index", data);
  // The answer is in the response already; the server sends it before it
  // stops.
  ShutdownHTTPConfig();
}

void handlerHelp(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET"})) return;
  PageData data;
  data.title_id = "Help";
  data.with_messages = false;
  Render(response, "Help", data);
}

void handlerAbout(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET"})) return;
  PageData data;
  data.title_id = "About";
  data.values["Records"] = tmpl::Value::MapOf({{"Config", ConfigValue()}});
  Render(response, "About", data);
}

}  // namespace qor::web
