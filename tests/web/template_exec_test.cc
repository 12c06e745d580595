/*
 * Renders small templates against one fixed map and checks the text for the common forms: field
 * access, a missing key, printed lists and maps, range with index and value, if/else, with/else
 * and define/template. Render turns a parse or execution failure into text that starts with
 * "PARSE: " or "EXEC: ", so each case compares a single string.
 */
#include <gtest/gtest.h>

#include "web/template.h"

namespace qor::tmpl {
namespace {

std::string Render(const std::string& text, const Value& data = Value()) {
  TemplateSet set("main", {});
  if (Status s = set.Parse("t", text); !s.ok()) return "PARSE: " + s.message();
  auto r = set.ExecuteToString("t", data);
  if (!r.ok()) return "EXEC: " + r.message();
  return *r;
}

TEST(TemplateExec, CommonForms) {
  Value d = Value::MapOf({{"A", Value::Int(3)},
                          {"L", Value::ListOf({Value::Int(1), Value::String("x")})},
                          {"M", Value::MapOf({{"b", Value::Int(2)}, {"a", Value::Int(1)}})}});
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"hello {{.A}}", "hello 3"},
      {"{{.missing}}", "<no value>"},
      {"{{.L}} {{.M}}", "[1 x] map[a:1 b:2]"},
      {"{{range $i, $v := .L}}{{$i}}={{$v}};{{end}}", "0=1;1=x;"},
      {"{{if .A}}yes{{else}}no{{end}}", "yes"},
      {"{{with .missing}}x{{else}}none{{end}}", "none"},
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .A}}", "[3]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, d), c.want) << c.text;
}

}  // namespace
}  // namespace qor::tmpl
