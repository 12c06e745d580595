// Execution: truth, comparisons, printing, variables, records, template
// calls and the failures that stop a render.
#include <gtest/gtest.h>
#include <pthread.h>

#include "tmpl/template.h"
#include "tmpl/render_text.h"

namespace qor::tmpl {
namespace {

// A record type exposed to templates through the accessors that RegisterBox installs; inner may be
// null, which gives a nil record at the end of a chain.
struct Box {
  std::string name;
  int64_t size = 0;
  std::shared_ptr<Box> inner;
};

// Registers the accessors by field name under the type name "Box", which appears in errors such as
// "can't evaluate field Color in type Box". It runs on every TestData call.
void RegisterBox() {
  RegisterRecord<Box>("Box", {
                                 {"Name", [](const Box& b) { return Value::String(b.name); }},
                                 {"Size", [](const Box& b) { return Value::Int(b.size, Value::Width::W64); }},
                                 {"IsBig", [](const Box& b) { return Value::Bool(b.size > 10); }},
                                 {"Inner", [](const Box& b) { return Value::Record(b.inner); }},
                             });
}

Value TestData() {
  RegisterBox();
  // The outer box has size 42, so IsBig is true; the inner box has size 1 and no inner box, so
  // .Box.Inner.Inner is nil.
  auto box = std::make_shared<Box>(Box{"outer", 42, std::make_shared<Box>(Box{"inner", 1, nullptr})});
  // M is built in the order b, a, c but prints and ranges as a, b, c, which shows that maps follow
  // key order rather than insertion order. When is 08:15:02.5 at -3 h, which is 11:15:02 UTC and
  // Unix time 1706699702.
  return Value::MapOf({
      {"I8", Value::Int(-5, Value::Width::W8)},
      {"I64", Value::Int(-5, Value::Width::W64)},
      {"Big", Value::Uint(UINT64_MAX)},
      {"U8", Value::Uint(5, Value::Width::W8)},
      {"Zero", Value::Int(0)},
      {"F", Value::Float(2.5)},
      {"F32", Value::Float(0.1, Value::Width::W32)},
      {"S", Value::String("abc")},
      {"Empty", Value::String("")},
      {"T", Value::Bool(true)},
      {"Nil", Value()},
      {"L", Value::ListOf({Value::Int(1), Value::String("two"), Value()})},
      {"NoItems", Value::ListOf({})},
      {"M", Value::MapOf({{"b", Value::Int(2)}, {"a", Value::Int(1)}, {"c", Value::Int(3)}})},
      {"NoKeys", Value::MapOf({})},
      {"When", Value::TimeValue(Time::Date(2024, 1, 31, 8, 15, 2, 500000000, Zone::Fixed("BRT", -3 * 3600)))},
      {"Unset", Value::TimeValue(Time())},
      {"Box", Value::Record(box)},
      {"NoBox", Value::Record(std::shared_ptr<Box>())},
  });
}

FunctionMap TestFunctions() {
  // Fail always errors, so a case that calls it yet still renders proves the call was never made.
  return {{"Fail", [](const std::vector<Value>&) -> Result<Value> { return Status::Error("it broke"); }},
          {"Count", [](const std::vector<Value>& args) -> Result<Value> {
             return Value::Int(static_cast<int64_t>(args.size()));
           }}};
}

// The tables expect an execution failure to come back as its message prefixed with "EXEC: ", so
// success and failure compare the same way.
std::string Render(const std::string& text, const Value& data = TestData()) {
  return RenderText(text, data, TestFunctions());
}

struct Case {
  const char* text;
  const char* want;
};

void RunTable(const Case* begin, const Case* end) {
  Value data = TestData();
  // One data value serves the whole table; the template text is printed with any mismatch to
  // identify the case.
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(Render(c->text, data), c->want) << c->text;
}

TEST(TemplateExec, Truth) {
  // Zero numbers, empty strings, nil, absent keys, empty lists and maps, and null records are
  // false. A time is true even when unset.
  const Case cases[] = {
      {"{{if .T}}1{{else}}0{{end}}", "1"},
      {"{{if .Zero}}1{{else}}0{{end}}", "0"},
      {"{{if .I8}}1{{else}}0{{end}}", "1"},
      {"{{if .F}}1{{else}}0{{end}}", "1"},
      {"{{if .Empty}}1{{else}}0{{end}}", "0"},
      {"{{if .S}}1{{else}}0{{end}}", "1"},
      {"{{if .Nil}}1{{else}}0{{end}}", "0"},
      {"{{if .Missing}}1{{else}}0{{end}}", "0"},
      {"{{if .NoItems}}1{{else}}0{{end}}", "0"},
      {"{{if .NoKeys}}1{{else}}0{{end}}", "0"},
      {"{{if .L}}1{{else}}0{{end}}", "1"},
      {"{{if .Unset}}1{{else}}0{{end}}", "1"},  // a time is always true
      {"{{if .Box}}1{{else}}0{{end}}", "1"},
      {"{{if .NoBox}}1{{else}}0{{end}}", "0"},
      {"{{if false}}1{{else}}0{{end}}", "0"},
      // and/or return an operand and stop at the first that decides.
      {"{{and 1 0 (Fail)}}", "0"},
      {"{{or 0 \"\" \"x\" (Fail)}}", "x"},
      {"{{and 1 2}} {{or 0 \"\"}}", "2 "},
      {"{{.S | and 1}}", "abc"},
      {"{{not .Empty}} {{not .L}}", "true false"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST(TemplateExec, Comparisons) {
  // A literal 1 and 1.0 do not compare, although values of different integer widths and signedness
  // do; -5 and UINT64_MAX compare by their mathematical value.
  const Case cases[] = {
      {"{{eq .I8 .I64}}", "true"},  // widths compare by value
      {"{{eq .I8 -5}}", "true"},
      {"{{eq .U8 5}}", "true"},  // unsigned against signed
      {"{{eq .I8 .Big}}", "false"},
      {"{{lt .I8 .U8}}", "true"},  // a negative is below any unsigned
      {"{{lt .Big .I8}}", "false"},
      {"{{gt .Big 1}}", "true"},
      {"{{le 3 3}} {{ge 2 3}} {{ne 1 2}}", "true false true"},
      {"{{lt \"ab\" \"b\"}} {{lt \"B\" \"a\"}}", "true true"},  // bytewise
      {"{{eq .S \"x\" \"abc\"}}", "true"},                      // any of the others
      {"{{eq .F 2.5}} {{lt .F 3.0}}", "true true"},
      {"{{eq .Nil .Missing}} {{eq .S .Nil}}", "true false"},
      {"{{eq .T true}}", "true"},
      {"{{eq .When .When}} {{eq .Box .Box}} {{eq .Box .Box.Inner}}", "true true false"},
      {"{{eq 1 1.0}}",
       "EXEC: template: t:1:2: executing \"t\" at <eq 1 1.0>: error calling eq: incompatible types for "
       "comparison"},
      {"{{lt 1 \"1\"}}",
       "EXEC: template: t:1:2: executing \"t\" at <lt 1 \"1\">: error calling lt: incompatible types for "
       "comparison"},
      {"{{lt .T .T}}",
       "EXEC: template: t:1:2: executing \"t\" at <lt .T .T>: error calling lt: invalid type for comparison"},
      {"{{lt .When .When}}",
       "EXEC: template: t:1:2: executing \"t\" at <lt .When .When>: error calling lt: invalid type for "
       "comparison"},
      {"{{eq .L .L}}",
       "EXEC: template: t:1:2: executing \"t\" at <eq .L .L>: error calling eq: non-comparable type list"},
      {"{{eq 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <eq 1>: error calling eq: missing argument for comparison"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST(TemplateExec, Printing) {
  // Most expectations follow the formatting of Go's text/template and fmt: nil prints as "<no
  // value>" directly but "<nil>" through print, and a %d applied to a list formats each item.
  const Case cases[] = {
      {"{{.I8}} {{.Big}} {{.F}} {{.F32}} {{.T}} {{.S}}", "-5 18446744073709551615 2.5 0.1 true abc"},
      {"{{1e20}} {{123456.0}} {{1234567.0}} {{0.00001}} {{-0.5}}", "1e+20 123456 1.234567e+06 1e-05 -0.5"},
      {"{{.L}}", "[1 two <nil>]"},
      {"{{.M}}", "map[a:1 b:2 c:3]"},
      {"{{.Nil}} {{.Missing}} {{print .Missing}}", "<no value> <no value> <nil>"},
      {"{{.When}}", "2024-01-31 08:15:02.5 -0300 BRT"},
      {"{{.Unset}}", "0001-01-01 00:00:00 +0000 UTC"},
      {"{{.NoBox}}", "<nil>"},
      {"{{.Box.Inner.Name}}", "inner"},
      {"{{print 1 2 \"a\" \"b\" 3 .Nil}}", "1 2ab3 <nil>"},
      {"{{println 1 \"a\"}}", "1 a\n"},
      {"{{printf \"%d|%5d|%-5d|%05d|%+d|%x|%X|%o|%b|%c|%q|%U\" 42 42 42 -42 42 255 255 8 5 65 65 65}}",
       "42|   42|42   |-0042|+42|ff|FF|10|101|A|'A'|U+0041"},
      {"{{printf \"%s|%10s|%-4s|%.2s|%q|%x|%v\" \"abc\" \"abc\" \"ab\" \"abc\" \"a\\\"b\" \"hi\" \"v\"}}",
       "abc|       abc|ab  |ab|\"a\\\"b\"|6869|v"},
      // Widths and precisions of text count characters, not bytes.
      {"{{printf \"%3s|%-3s|%.1s|%03s\" \"é\" \"é\" \"éa\" \"é\"}}", "  é|é  |é|00é"},
      {"{{printf \"%f|%.2f|%8.3f|%e|%g|%v\" 1.5 2.346 3.14159 1234.5 0.1 0.1}}",
       "1.500000|2.35|   3.142|1.234500e+03|0.1|0.1"},
      {"{{printf \"%t|%v|%%|%d\" true .L .L}}", "true|[1 two <nil>]|%|[1 %!d(string=two) %!d(<nil>)]"},
      {"{{printf \"%d %s\" \"x\" 5}}", "%!d(string=x) %!s(int=5)"},
      {"{{printf \"%d %d\" 1}} {{printf \"%d\" 1 2}}", "1 %!d(MISSING) 1%!(EXTRA int=2)"},
      {"{{printf \"%s\" .When}}", "2024-01-31 08:15:02.5 -0300 BRT"},
      {"{{html \"<a href='x'>&\\\"\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"{{js \"a'b\\\"<>&=\\\\\\n\"}}", "a\\'b\\\"\\u003C\\u003E\\u0026\\u003D\\\\\\u000A"},
      {"{{js \"\u00e9\u2028\u00a0\xff\"}}", "\u00e9\\u2028\\u00A0\xff"},  // hidden runes escaped
      {"{{urlquery \"a b&c/d\"}} {{urlquery 1 2}}", "a+b%26c%2Fd 1+2"},
      {"{{len .S}} {{len .L}} {{len .M}}", "3 3 3"},
      {"{{index .L 1}} {{index .M \"b\"}} {{index .M \"zz\"}} {{index .S 0}}", "two 2 <no value> 97"},
      {"{{index .L 2}}", "<no value>"},  // the last item of three, nil
      {"{{slice .S 1}} {{slice .S 1 2}} {{slice .L 1}} {{slice .L}}", "bc b [two <nil>] [1 two <nil>]"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST(TemplateExec, VariablesAndScopes) {
  // := declares a variable scoped to the enclosing block, while = assigns to the nearest existing
  // one.
  const Case cases[] = {
      {"{{$x := 1}}{{if .T}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},  // a new $x in the block
      {"{{$x := 1}}{{if .T}}{{$x = 2}}{{end}}{{$x}}", "2"},          // assignment reaches out
      {"{{$x := 0}}{{range .M}}{{$x = .}}{{end}}{{$x}}", "3"},
      {"{{range $k, $v := .M}}{{$k}}={{$v}} {{end}}", "a=1 b=2 c=3 "},  // maps in key order
      {"{{range $k, $v := .M}}{{if eq $k \"b\"}}{{break}}{{end}}{{$v}}{{end}}", "1"},
      {"{{range .L}}{{$.S}}{{break}}{{end}}", "abc"},
      {"{{with .Box}}{{.Name}} {{$.S}}{{end}}", "outer abc"},
      {"{{range .NoKeys}}x{{else}}none{{end}} {{range .Nil}}x{{else}}nil{{end}}", "none nil"},
      {"{{$i := 5}}{{range $i, $v := .L}}{{end}}{{$i}}", "5"},
      {"{{$i := 0}}{{$v := 0}}{{range $i, $v = .L}}{{end}}{{$i}} {{$v}}", "2 <no value>"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST(TemplateExec, RecordsAndTimes) {
  // Field names reach accessors of registered records and time methods. Errors name the record
  // type, or "time" and "string" for built-in values, and truncate a long location with "...".
  const Case cases[] = {
      {"{{.Box.Name}} {{.Box.Size}} {{.Box.IsBig}}", "outer 42 true"},
      {"{{with .Box.Inner}}{{.Name}}{{end}} {{.Box.Inner.Inner}}", "inner <nil>"},
      {"{{.When.Format \"02/01/2006 15:04:05\"}}", "31/01/2024 08:15:02"},
      {"{{\"2006\" | .When.Format}} {{.When.IsZero}} {{.Unset.IsZero}} {{.When.Unix}}",
       "2024 false true 1706699702"},
      {"{{.Box.Color}}",
       "EXEC: template: t:1:2: executing \"t\" at <.Box.Color>: can't evaluate field Color in type Box"},
      {"{{.Box.Inner.Inner.Name}}",
       "EXEC: template: t:1:2: executing \"t\" at <.Box.Inner.Inner.Nam...>: nil pointer evaluating "
       "Box.Name"},
      {"{{.NoBox.Name}}",
       "EXEC: template: t:1:2: executing \"t\" at <.NoBox.Name>: nil pointer evaluating Box.Name"},
      {"{{.Box.Name 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <.Box.Name>: wrong number of args for Name: want 0 got 1"},
      {"{{.When.Format}}",
       "EXEC: template: t:1:2: executing \"t\" at <.When.Format>: wrong number of args for Format: want 1 "
       "got 0"},
      {"{{.When.Format 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <.When.Format>: wrong type for value; expected string; got "
       "int"},
      {"{{.When.Year}}",
       "EXEC: template: t:1:2: executing \"t\" at <.When.Year>: can't evaluate field Year in type time"},
      {"{{.S.Len}}",
       "EXEC: template: t:1:2: executing \"t\" at <.S.Len>: can't evaluate field Len in type string"},
      {"{{.M.a 1}}", "EXEC: template: t:1:2: executing \"t\" at <.M.a>: a is not a method but has arguments"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST(TemplateExec, ErrorsNameTemplateAndLine) {
  const Case cases[] = {
      {"a\n  {{Fail}}", "EXEC: template: t:2:4: executing \"t\" at <Fail>: error calling Fail: it broke"},
      {"{{index .L 3}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .L 3>: error calling index: index out of range: 3"},
      {"{{index .L 5}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .L 5>: error calling index: index out of range: 5"},
      {"{{index .M 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <index .M 1>: error calling index: value has type int; "
       "should be string"},
      {"{{len 3}}", "EXEC: template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
      {"{{slice .S 2 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <slice .S 2 1>: error calling slice: invalid slice index: "
       "2 > 1"},
      {"{{range .S}}{{end}}",
       "EXEC: template: t:1:2: executing \"t\" at <{{range .S}}{{end}}>: range can't iterate over abc"},
      {"{{nil}}", "EXEC: template: t:1:2: executing \"t\" at <nil>: nil is not a command"},
      {"{{.S 1}}", "EXEC: template: t:1:2: executing \"t\" at <.S>: S is not a method but has arguments"},
      {"{{1 2}}", "EXEC: template: t:1:2: executing \"t\" at <1>: can't give argument to non-function 1"},
      {"{{18446744073709551615}}",
       "EXEC: template: t:1:2: executing \"t\" at <18446744073709551615>: 18446744073709551615 overflows "
       "int"},
      {"{{template \"none\"}}",
       "EXEC: template: t:1:11: executing \"t\" at <{{template \"none\"}}>: template \"none\" not defined"},
      {"{{printf 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <printf 1>: error calling printf: wrong type for value; "
       "expected string; got int"},
      {"{{not 1 2}}",
       "EXEC: template: t:1:2: executing \"t\" at <not 1 2>: error calling not: wrong number of args: want 1 "
       "got 2"},
  };
  RunTable(std::begin(cases), std::end(cases));
}

TEST(TemplateExec, TemplateCalls) {
  // Inside a called template both . and $ are the argument passed. Row therefore prints 1 as
  // "<11>", and a nil item or a call without an argument prints "<no value>" twice. block both
  // defines Foot and runs it with .S.
  TemplateSet set("main", TestFunctions());
  ASSERT_TRUE(set.Parse("page",
                        "{{define \"Row\"}}<{{.}}{{$}}>{{end}}"
                        "{{define \"List\"}}{{range .}}{{template \"Row\" .}}{{end}}{{end}}"
                        "{{$x := 1}}{{template \"List\" .L}}|{{block \"Foot\" .S}}f:{{.}}{{end}}|"
                        "{{template \"Row\"}}")
                  .ok());
  auto r = set.ExecuteToString("page", TestData());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, "<11><twotwo><<no value><no value>>|f:abc|<<no value><no value>>");
  EXPECT_TRUE(set.Has("Row") && set.Has("List") && set.Has("Foot") && set.Has("page"));
  auto foot = set.ExecuteToString("Foot", Value::String("z"));
  ASSERT_TRUE(foot.ok());
  EXPECT_EQ(*foot, "f:z");
  auto none = set.ExecuteToString("Nope", Value());
  // The error names the set's own name "main", not the template that was parsed.
  EXPECT_EQ(none.message(), "template: no template \"Nope\" associated with template \"main\"");
}

// down drops one item per level, so 900 items recurse 901 times, within the bound. loop never ends
// and must stop at the depth of 1000.
TEST(TemplateExec, RecursionIsBounded) {
  TemplateSet set("main", {});
  ASSERT_TRUE(set.Parse("t",
                        "{{define \"down\"}}{{if .}}{{template \"down\" (slice . 1)}}{{end}}{{end}}"
                        "{{define \"loop\"}}x{{template \"loop\" .}}{{end}}")
                  .ok());
  // Deep but finite recursion runs.
  List items(900, Value::Int(1));
  EXPECT_TRUE(set.ExecuteToString("down", Value::ListOf(items)).ok());
  auto r = set.ExecuteToString("loop", Value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "template: t:1:99: executing \"loop\" at <{{template \"loop\" .}...>: exceeded maximum template "
            "depth (1000)");
}

// On a thread with a small stack the executor stops before the stack ends,
// whatever the template's depth bound allows.
TEST(TemplateExec, SmallStackStopsCleanly) {
  // Each level nests 200 ifs before recursing, so the stack use per template call is large and 1
  // MiB runs out well before depth 1000.
  std::string nested = "{{define \"deep\"}}";
  for (int i = 0; i < 200; ++i) nested += "{{if 1}}";
  nested += "{{template \"deep\" .}}";
  for (int i = 0; i < 200; ++i) nested += "{{end}}";
  nested += "{{end}}";
  TemplateSet set("main", {});
  ASSERT_TRUE(set.Parse("t", nested).ok());
  // pthread_create takes a function pointer and a void*, so the set and the result travel in this
  // struct, and the lambda captures nothing.
  struct Job {
    const TemplateSet* set;
    Status result;
  } job{&set, Status::OK()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->result = j->set->ExecuteToString("deep", Value()).status();
                  return nullptr;
                },
                &job),
            0);
  // Joining before reading job.result makes the worker's write visible to this thread.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(job.result.message().find("exceeded the stack available to templates"), std::string::npos)
      << job.result.message();
}

TEST(TemplateExec, FailureKeepsPartialOutput) {
  TemplateSet set("main", TestFunctions());
  ASSERT_TRUE(set.Parse("t", "<html>{{.S}}{{Fail}}never").ok());
  std::string out;
  // The sink receives output as execution produces it, so text written before the failing call is
  // kept and "never" is not reached.
  Status s = set.Execute("t", TestData(), [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(out, "<html>abc");
}

TEST(TemplateExec, SinkThatStopsEndsExecution) {
  TemplateSet set("main", {});
  ASSERT_TRUE(set.Parse("t", "{{range .}}0123456789{{end}}").ok());
  int calls = 0;
  // The sink refuses the first piece, so execution must stop there: one call instead of one per
  // each of the 10000 items.
  Status s = set.Execute("t", Value::ListOf(List(10000, Value::Int(0))), [&calls](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(s.message(), "template: t: write error: the output was closed");
  EXPECT_EQ(calls, 1);
}

TEST(TemplateExec, ConcurrentExecutions) {
  TemplateSet set("main", {});
  ASSERT_TRUE(set.Parse("t", "{{range $i, $v := .}}{{$i}}:{{$v}} {{end}}").ok());
  Value data = Value::ListOf({Value::String("a"), Value::String("b")});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Four threads share one parsed set and one data value; each of the 4 × 200 = 800 renders must
  // give the full expected text.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = set.ExecuteToString("t", data);
        if (r.ok() && *r == "0:a 1:b ") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
}

}  // namespace
}  // namespace qor::tmpl
