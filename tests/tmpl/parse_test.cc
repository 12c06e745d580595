// The template language as the parser reads it: every action form, trim
// markers, literals, and the error texts of bad templates.
#include <gtest/gtest.h>

#include <random>

#include "tmpl/template.h"
#include "tmpl/render_text.h"

namespace qor::tmpl {
namespace {

// Twice returns its first argument's string written twice, so "x" gives "xx" and two calls give
// "xxxx". With no arguments it returns the empty string. Unknown names such as Nope or Missing
// fail at parse time, as the Errors cases show.
FunctionMap TestFunctions() {
  return {{"Twice", [](const std::vector<Value>& args) -> Result<Value> {
             return Value::String(args.empty() ? "" : args[0].AsString() + args[0].AsString());
           }}};
}

// The data defaults to Value(), which the Errors test relies on. Every one of its texts fails to
// parse, so RenderText returns before any data is read.
std::string Render(const std::string& text, const Value& data = Value()) {
  return RenderText(text, data, TestFunctions());
}

// The text is parsed as template "t". The want field holds either the exact output or the whole
// error string that RenderText builds.
struct Case {
  const char* text;
  const char* want;
};

TEST(TemplateParse, ActionForms) {
  // A=3 drives the if and eq cases, and S="x" feeds Twice and with. L holds two strings for range.
  // M nests K.J so one value can be reached through a field chain, $, parentheses and a variable.
  Value data = Value::MapOf({{"A", Value::Int(3)},
                             {"S", Value::String("x")},
                             {"L", Value::ListOf({Value::String("a"), Value::String("b")})},
                             {"M", Value::MapOf({{"K", Value::MapOf({{"J", Value::String("deep")}})}})}});
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"{{/* a comment */}}x", "x"},
      {"{{- /* trimmed comment */ -}}", ""},
      {"a  {{- /* c */ -}}  b", "ab"},
      {"a \n {{- .A -}} \n b", "a3b"},
      {"{{.A -}} \t\n x", "3x"},
      {"{{-3}}", "-3"},  // a minus without a blank is a number
      {"{{3 -}} x", "3x"},
      {"{{.M.K.J}}", "deep"},
      {"{{$.M.K.J}}", "deep"},
      {"{{(.M.K).J}}", "deep"},
      {"{{$x := .M}}{{$x.K.J}}", "deep"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{.S | Twice | Twice}}", "xxxx"},
      {"{{Twice (Twice .S)}}", "xxxx"},
      {"{{if .A}}yes{{end}}", "yes"},
      {"{{if not .A}}yes{{else}}no{{end}}", "no"},
      {"{{if eq .A 1}}one{{else if eq .A 3}}three{{else}}other{{end}}", "three"},
      {"{{with .S}}[{{.}}]{{end}}", "[x]"},
      {"{{with .Nope}}[{{.}}]{{else with .S}}<{{.}}>{{else}}none{{end}}", "<x>"},
      {"{{with $v := .S}}{{$v}}{{end}}", "x"},
      {"{{range .L}}{{.}}{{end}}", "ab"},
      {"{{range $v := .L}}{{$v}}{{end}}", "ab"},
      {"{{range $i, $v := .L}}{{$i}}{{$v}}{{end}}", "0a1b"},
      {"{{range .Nope}}x{{else}}empty{{end}}", "empty"},
      {"{{range .L}}{{if eq . \"a\"}}{{continue}}{{end}}{{.}}{{end}}", "b"},
      {"{{range .L}}{{.}}{{break}}{{end}}", "a"},
      {"{{define \"d\"}}<{{.}}>{{end}}{{template \"d\" .S}}", "<x>"},
      {"{{define `raw`}}r{{end}}{{template `raw`}}", "r"},
      {"{{block \"b\" .A}}[{{.}}]{{end}}", "[3]"},
      {"{{\"q\\t\\\"\\u00e9\\x41\"}}",
       "q\t\"\xc3\xa9"
       "A"},
      {"{{`raw\\n`}}", "raw\\n"},
      {"{{'a'}} {{'\\n'}} {{'\xc3\xa9'}}", "97 10 233"},
      {"{{1}} {{-2}} {{+3}} {{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}}", "1 -2 3 31 15 15 5 1000"},
      {"{{1.5}} {{1e3}} {{.5}} {{0x1p-2}}", "1.5 1000 0.5 0.25"},
      {"{{true}} {{false}}", "true false"},
      {"{{print nil}}", "<nil>"},
      {"{{.Nope}}", "<no value>"},
      {"{{$.Nope.Deeper}}", "<no value>"},
      {"a{{\"}}\"}}b", "a}}b"},
      {"{{.S\n}}", "x"},  // actions may span lines
  };
  // Streaming c.text names the failing template, since many cases share the same expected output.
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << c.text;
}

TEST(TemplateParse, Errors) {
  const Case cases[] = {
      {"{{.A", "PARSE: template: t:1: unclosed action"},
      {"x\n{{.A", "PARSE: template: t:2: unclosed action"},
      {"{{.A}", "PARSE: template: t:1: bad character U+007D '}'"},
      {"{{/* open", "PARSE: template: t:1: unclosed comment"},
      {"{{/* c */ x}}", "PARSE: template: t:1: comment ends before closing delimiter"},
      {"{{Nope 1}}", "PARSE: template: t:1: function \"Nope\" not defined"},
      {"a\n\n{{.A | Missing}}", "PARSE: template: t:3: function \"Missing\" not defined"},
      {"{{else}}", "PARSE: template: t:1: unexpected {{else}}"},
      {"{{end}}", "PARSE: template: t:1: unexpected {{end}}"},
      {"{{if 1}}a{{else}}b{{else}}c{{end}}", "PARSE: template: t:1: expected end; found {{else}}"},
      {"{{range .L}}a{{else if 1}}b{{end}}", "PARSE: template: t:1: unexpected <if> in input"},
      {"{{define \"d\"}}a{{else}}b{{end}}", "PARSE: template: t:1: unexpected {{else}} in define clause"},
      {"{{else x}}", "PARSE: template: t:1: unexpected \"x\" in else"},
      {"{{if 1}}a", "PARSE: template: t:1: unexpected EOF"},
      {"{{if}}x{{end}}", "PARSE: template: t:1: missing value for if"},
      {"{{}}", "PARSE: template: t:1: missing value for command"},
      {"{{$x}}", "PARSE: template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "PARSE: template: t:1: undefined variable \"$x\""},
      {"{{if 1}}{{$x := 1}}{{end}}{{$x}}", "PARSE: template: t:1: undefined variable \"$x\""},
      {"{{define \"d\"}}{{$x}}{{end}}{{$x := 1}}", "PARSE: template: t:1: undefined variable \"$x\""},
      {"{{break}}", "PARSE: template: t:1: {{break}} outside {{range}}"},
      {"{{range .L}}{{define \"x\"}}{{end}}{{end}}", "PARSE: template: t:1: unexpected <define> in command"},
      {"{{range .L}}{{template \"x\"}}{{end}}{{define \"x\"}}{{continue}}{{end}}",
       "PARSE: template: t:1: {{continue}} outside {{range}}"},
      {"{{\"abc}}", "PARSE: template: t:1: unterminated quoted string"},
      {"{{`abc}}", "PARSE: template: t:1: unterminated raw quoted string"},
      {"{{'a}}", "PARSE: template: t:1: unterminated character constant"},
      {"{{'ab'}}", "PARSE: template: t:1: malformed character constant: 'ab'"},
      {"{{\"\\q\"}}", "PARSE: template: t:1: invalid syntax"},
      {"{{3k}}", "PARSE: template: t:1: bad number syntax: \"3k\""},
      {"{{99999999999999999999}}", "PARSE: template: t:1: integer overflow: \"99999999999999999999\""},
      {"{{08}}", "PARSE: template: t:1: illegal number syntax: \"08\""},
      {"{{#}}", "PARSE: template: t:1: unexpected \"#\" in command"},
      {"{{.A#}}", "PARSE: template: t:1: bad character U+0023 '#'"},
      {"{{\x01}}", "PARSE: template: t:1: unrecognized character in action: U+0001"},
      {"{{(1}}", "PARSE: template: t:1: unclosed left paren"},
      {"{{1)}}", "PARSE: template: t:1: unexpected right paren"},
      {"{{.A | 3}}", "PARSE: template: t:1: non executable command in pipeline stage 2"},
      {"{{\"x\".A}}", "PARSE: template: t:1: unexpected . after term \"\\\"x\\\"\""},
      {"{{$a, $b := .L}}", "PARSE: template: t:1: too many declarations in command"},
      {"{{range $a, $b, $c := .L}}{{end}}", "PARSE: template: t:1: too many declarations in range"},
      {"{{template .A}}", "PARSE: template: t:1: unexpected \".A\" in template clause"},
      {"{{define \"d\"}}1{{end}}{{define \"d\"}}2{{end}}",
       "PARSE: template: t:1: multiple definition of template \"d\""},
      {"{{1 :b}}", "PARSE: template: t:1: expected :="},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(TemplateParse, NestingIsBounded) {
  // nested(n) wraps the constant in n pairs of parentheses; nested(2) is "{{((1))}}".
  auto nested = [](int n) { return "{{" + std::string(n, '(') + "1" + std::string(n, ')') + "}}"; };
  // A depth of 200 is still accepted, so real templates keep their nesting.
  EXPECT_EQ(Render(nested(200)), "1");
  // At 5000 levels the parser gives the depth error instead of a result.
  EXPECT_EQ(Render(nested(5000)), "PARSE: template: t:1: max nesting depth exceeded");
  std::string ifs;
  // Each "{{if 1}}" opens a block that is never closed. The expected text shows that the depth
  // limit is reported, not the unexpected EOF that an unclosed if gives otherwise.
  for (int i = 0; i < 5000; ++i) ifs += "{{if 1}}";
  EXPECT_EQ(Render(ifs), "PARSE: template: t:1: max nesting depth exceeded");
}

// Random texts built from the language's pieces and stray bytes: the parser
// (and the executor, for what parses) must answer every one without
// crashing; run it under the sanitizers.
TEST(TemplateParse, RandomTextsNeverCrash) {
  // The pieces mix whole tokens, halves of delimiters and quotes, function names and bytes that
  // are not valid UTF-8. The last entry is a NUL byte, which as a C string reads as empty.
  static const char* const kPieces[] = {
      "{{",     "}}",       "{{- ",
      " -}}",   "{{/*",     "*/}}",
      " ",      "\n",       ".",
      ".A",     ".L",       "$",
      "$x",     "$y",       ":=",
      "=",      "|",        "(",
      ")",      ",",        "\"",
      "\"s\"",  "`",        "'",
      "'a'",    "\\",       "if ",
      "else ",  "end",      "range ",
      "with ",  "define ",  "template ",
      "block ", "break",    "continue",
      "nil",    "true",     "1",
      "-",      "0x",       "1e",
      "9.5",    "and ",     "or ",
      "not ",   "len ",     "index ",
      "slice ", "printf ",  "\"%d %s %v %5.2f\"",
      "eq ",    "lt ",      "html ",
      "js ",    "Twice ",   "\"d\"",
      "x",      "\xc3\xa9", "\xff",
      "\x00",
  };
  // The count is taken from the array itself, so pieces can be added without changing anything
  // else.
  constexpr size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];
  Value data =
      Value::MapOf({{"A", Value::Int(1)}, {"L", Value::ListOf({Value::Int(1), Value::String("b")})}});
  // A fixed seed makes the 20000 texts the same on every run, so a failing text can be reproduced.
  std::mt19937 rng(20240131);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // rng() % 40 is 0 to 39, so a text has 1 to 40 pieces.
    int pieces = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < pieces; ++k) {
      // About one piece in eight is a raw byte from 0 to 255 instead of a listed piece, including
      // NUL and bytes above 127.
      if (rng() % 8 == 0) {
        text += static_cast<char>(rng() % 256);
      } else {
        const char* p = kPieces[rng() % kPieceCount];
        // std::string(p) would stop at the NUL and add nothing, so the NUL entry is appended as a
        // one-byte string.
        text += p[0] == '\0' ? std::string(1, '\0') : std::string(p);
      }
    }
    // A new set for each text keeps a define from one text out of the next, where it could cause a
    // multiple-definition error.
    TemplateSet set("main", TestFunctions());
    Status s = set.Parse("t", text);
    if (!s.ok()) {
      // rfind with position 0 tests for a prefix. Every parse error must start with "template:
      // t:", so it names the template and a line. ASSERT stops at the first bad message.
      ASSERT_EQ(s.message().rfind("template: t:", 0), 0u) << s.message();
      continue;
    }
    ++parsed;
    // Only texts that parsed are run, and their run errors must still start with "template: ".
    auto r = set.ExecuteToString("t", data);
    if (!r.ok()) {
      ASSERT_EQ(r.message().rfind("template: ", 0), 0u) << r.message();
    }
  }
  // This checks that the generator is not so noisy that almost no text parses, which would leave
  // the executor untested.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace qor::tmpl
