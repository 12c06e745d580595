// The about page: the program's version and settings.
#include "web/handlers.h"

namespace qor::web {
namespace {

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

void handlerAbout(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET"})) return;
  Render(response, AboutPage());
}

}  // namespace qor::web
