// Runs a template text, for the tests of the engine and of the functions
// that the configurator gives its templates.
#pragma once

#include <string>

#include "tmpl/template.h"

namespace qor::tmpl {

// The output of text (parsed as the template "t") run with data, or the
// error as "PARSE: ..." or "EXEC: ...".
inline std::string RenderText(const std::string& text, const Value& data, FunctionMap functions) {
  TemplateSet set("main", std::move(functions));
  if (Status s = set.Parse("t", text); !s.ok()) return "PARSE: " + s.message();
  auto r = set.ExecuteToString("t", data);
  if (!r.ok()) return "EXEC: " + r.message();
  return *r;
}

}  // namespace qor::tmpl
