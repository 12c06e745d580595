// The first-execution page: the language and the automatic set-up.
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/format.h"
#include "core/languages.h"
#include "portal/first_execution.h"
#include "web/handlers.h"

namespace qor::web {
namespace {

// Held while a set-up of this page runs. A set-up makes a key pair and
// imports it at the portal: a second post (another tab, a form sent again)
// must not make another one while the first runs, nor wait and then make
// its own, so it is refused instead.
std::mutex setup_running;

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
      std::unique_lock running(setup_running, std::try_to_lock);
      AutoConfigureKey key;
      if (!running.owns_lock()) {
        data.messages.AddID("Errors", "SetupAlreadyRunning");
      } else if (Status status = AutoConfigure(user, request.Raw("password"), &key); status.ok()) {
        response.SeeOther("/");
        return std::nullopt;
      } else {
        // A refused key import is said as such, with the portal's words.
        const std::string why =
            key.import_error.ok()
                ? PortalErrorText(status)
                : Format(LanguageForID("PortalKeyImportFailed"), PortalErrorText(key.import_error));
        data.messages.Add("Errors", Format("%s %s", LanguageForID("ConfigurationFailed"), EscapeHTML(why)));
      }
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
