// What the tests of the editor pages share: requests made of form fields
// and the texts of a message list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/page_framework.h"

namespace qor::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request of method with fields, in order, as its form values.
inline Request MakeRequest(const std::string& method, const Fields& fields) {
  Request r;
  r.method = method;
  for (const auto& [name, value] : fields) r.form[name].push_back(value);
  return r;
}

// The texts of one message list ({} when the list is absent).
inline std::vector<std::string> List(const PageData& data, const std::string& list) {
  const std::vector<std::string>* texts = data.messages.Get(list);
  return texts ? *texts : std::vector<std::string>{};
}

}  // namespace qor::web
