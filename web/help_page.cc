// The help page.
#include "web/handlers.h"

namespace qor::web {
namespace {

// Builds the help page: a fixed template and title, with no form values and no messages area.
Page HelpPage() {
  Page page{"Help", {}};
  page.data.title_id = "Help";
  page.data.with_messages = false;
  return page;
}

}  // namespace

// Takes GET only and renders directly, without RunOnce, since no form is posted here.
void handlerHelp(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET"})) return;
  Render(response, HelpPage());
}

}  // namespace qor::web
