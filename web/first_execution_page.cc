// The first-execution page: the language and the automatic set-up.
#include <optional>
#include <string>

#include "core/config.h"
#include "core/format.h"
#include "core/languages.h"
#include "portal/first_execution.h"
#include "web/handlers.h"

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

}  // namespace

void handlerFirstExecution(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  if (std::optional<Page> page = FirstExecutionPage(request, response)) Render(response, *page);
}

}  // namespace qor::web
