// The configurator's template functions, called as the templates call them.
#include "web/template_funcs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/app.h"
#include "core/build_info.h"
#include "core/config.h"
#include "support/application.h"
#include "tmpl/render_text.h"

namespace qor::web {
namespace {

using tmpl::Value;

// Durations here are counted in milliseconds: kDay is 24 * 60 * 60 * 1000 = 86,400,000, and the
// SimpleTime and Elapsed cases are built from these units.
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Goes through tmpl::RenderText with TemplateFunctions(), so a template can call SimpleTime,
// FileSize and the other configurator functions next to the built-ins.
std::string Render(const std::string& text, const Value& data = Value()) {
  return tmpl::RenderText(text, data, TemplateFunctions());
}

// Sets the configured language for one test.
class LanguageScope {
 public:
  // Both swaps hold the WriteRecords lock while they touch appConfig, and the destructor puts the
  // saved language back, so a test that ends early still leaves the earlier language for the next
  // one.
  explicit LanguageScope(std::string language) {
    auto l = WriteRecords();
    saved_ = appConfig.Language;
    appConfig.Language = std::move(language);
  }
  ~LanguageScope() {
    auto l = WriteRecords();
    appConfig.Language = saved_;
  }

 private:
  // The language in force before the scope, restored by the destructor.
  std::string saved_;
};

// Each case prints in the largest whole unit: 61,000 ms is 1min, kDay - 1 stays at 23h, a month
// counts as 30 days and a year as 360, so 360 * kDay gives 1ano. Negative counts stay in
// milliseconds. Signed ints of any width are taken, floats are truncated toward zero, and uint,
// string and nil inputs all yield -1ms.
TEST(TemplateFuncs, SimpleTime) {
  struct {
    Value in;
    const char* want;
  } cases[] = {
      {Value::Int(999), "999ms"},
      {Value::Int(-1), "-1ms"},
      {Value::Int(-5000, Value::Width::W32), "-5000ms"},
      {Value::Int(1000, Value::Width::W16), "1s"},
      {Value::Int(61 * kSecond, Value::Width::W64), "1min"},
      {Value::Int(kHour - 1), "59min"},
      {Value::Int(kDay - 1), "23h"},
      {Value::Int(kDay), "1dia"},
      {Value::Int(2 * kDay), "2dias"},
      {Value::Int(30 * kDay), "1mês"},
      {Value::Int(60 * kDay), "2meses"},
      {Value::Int(360 * kDay), "1ano"},
      {Value::Int(5 * 360 * kDay), "5anos"},
      {Value::Int(100, Value::Width::W8), "100ms"},
      {Value::Float(1999.9), "1s"},  // truncated toward zero
      {Value::Float(-0.9, Value::Width::W32), "0ms"},
      {Value::Uint(5000), "-1ms"},  // unsigned counts are not taken
      {Value::String("5000"), "-1ms"},
      {Value(), "-1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleTime(c.in), c.want) << c.want;
  // A missing field reaches SimpleTime as nil and prints -1ms instead of failing the execution.
  EXPECT_EQ(Render("{{SimpleTime .Missing}} {{SimpleTime 1000}}", Value::MapOf({})), "-1ms 1s");
}

TEST(TemplateFuncs, ElapsedAndDate) {
  // Later is 90 seconds plus Duration(999999) after From and prints 1min, so the part under a
  // minute is dropped; Earlier is 5 seconds before, and that negative span prints in milliseconds
  // as -5000ms.
  Time from = Time::Date(2024, 3, 1, 10, 0, 0, 0, Zone::UTC());
  Value data = Value::MapOf({{"From", Value::TimeValue(from)},
                             {"Later", Value::TimeValue(from.Add(Seconds(90) + Duration(999999)))},
                             {"Earlier", Value::TimeValue(from.Add(Seconds(-5)))},
                             {"Unset", Value::TimeValue(Time())}});
  EXPECT_EQ(Render("{{Elapsed .From .Later}} {{Elapsed .From .Earlier}}", data), "1min -5000ms");
  // ElapsedFromNow and Date read the clock set through SetClock: three hours after From gives 3h,
  // and an unset Time prints nothing. The earlier clock is put back afterwards.
  FakeClock clock(from.Add(Hours(3)));
  Clock* previous = SetClock(&clock);
  EXPECT_EQ(
      Render("[{{ElapsedFromNow .Unset}}] {{ElapsedFromNow .From}} {{(Date).Format \"2006-01-02\"}}", data),
      "[] 3h " + Now().Format("2006-01-02"));
  SetClock(previous);
  // A non-time argument fails the whole execution, and the message names the function and the
  // expected and actual types.
  EXPECT_EQ(
      Render("{{Elapsed .From 5}}", data),
      "EXEC: template: t:1:2: executing \"t\" at <Elapsed .From 5>: error calling Elapsed: wrong type for "
      "value; expected time; got int");
}

TEST(TemplateFuncs, Numbers) {
  // Abs leaves -128 as it is at 8-bit width, passes a non-number (x) through and keeps <no value>.
  // Add wraps at the int64 limit and mixes int8 -5 with uint 7 to give 2. FileSize divides by 1024
  // per unit with two decimals from KB up, prints plain bytes below 1024 and for negatives, and
  // stops at PB, so the int64 maximum reads 8192.00PB. TransferRate always keeps two decimals, so
  // 1023.999 rounds to 1024.00bytes/s.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{Abs .I8}} {{Abs .Min8}} {{Abs -3}} {{Abs .F}} {{Abs .S}} {{Abs .U}} {{Abs .Missing}}",
       "5 -128 3 1.5 x 7 <no value>"},
      {"{{Add 2 3}} {{Sub 2 3}} {{Add 9223372036854775807 1}} {{Add .I8 .U}}", "5 -1 -9223372036854775808 2"},
      {"{{FileSize 1023}} {{FileSize 1024}} {{FileSize -1}} {{FileSize 1536}} {{FileSize 1048576}}",
       "1023bytes 1.00KB -1bytes 1.50KB 1.00MB"},
      {"{{FileSize 1073741824}} {{FileSize 1099511627776}} {{FileSize 1125899906842624}} "
       "{{FileSize 9223372036854775807}}",
       "1.00GB 1.00TB 1.00PB 8192.00PB"},
      {"{{TransferRate 1023.999}} {{TransferRate 512}} {{TransferRate 1536.0}} {{TransferRate 3221225472.0}}",
       "1024.00bytes/s 512.00bytes/s 1.50KB/s 3.00GB/s"},
      {"{{FileSize 1.5}}",
       "EXEC: template: t:1:2: executing \"t\" at <FileSize 1.5>: error calling FileSize: wrong "
       "type for value; expected int64; got float64"},
      {"{{Add 1}}",
       "EXEC: template: t:1:2: executing \"t\" at <Add 1>: error calling Add: wrong number of args: "
       "want 2 got 1"},
  };
  // I8 and Min8 carry the 8-bit width that the Abs cases rely on, and U is unsigned so that Add
  // mixes kinds.
  Value data = Value::MapOf({{"I8", Value::Int(-5, Value::Width::W8)},
                             {"Min8", Value::Int(-128, Value::Width::W8)},
                             {"F", Value::Float(-1.5)},
                             {"S", Value::String("x")},
                             {"U", Value::Uint(7)}});
  for (const auto& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << c.text;
}

TEST(TemplateFuncs, TextAndPaths) {
  // Sets the application path to /opt/qor for this test; ApplicationPath prints it and Path puts
  // it in place of each $Path.
  qor::testing::ScopedAppPath app_path("/opt/qor");
  // The query escaper writes a space as + and escapes $&+:=@, while the path escaper writes %20
  // and keeps those marks. PathBase keeps a run of slashes whole and treats a backslash as an
  // ordinary character. SplitFilePath first cleans doubled slashes, dots and .. and then lists
  // each ancestor from the root down. Uppder maps final ς to Σ and dotless ı to I, and keeps ß.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"{{Escape \"<a href=\\\"x\\\">'&'</a>\"}}", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"{{URLQueryEscape \"a b&c\"}} {{URLPathEscape \"a b/c\"}}", "a+b%26c a%20b%2Fc"},
      {"{{URLPathEscape \"$&+:=@,;?-_.~\"}}", "$&+:=@%2C%3B%3F-_.~"},
      {"{{URLQueryEscape \"$&+,/:;=?@-_.~\\u00e9\"}}", "%24%26%2B%2C%2F%3A%3B%3D%3F%40-_.~%C3%A9"},
      {"{{PathBase \"/a/b/\"}} {{PathBase \"\"}} {{PathBase \"/\"}} {{PathBase \"///\"}} {{PathBase `a\\b`}} "
       "{{PathBase `\\`}}",
       "b . / /// a\\b \\"},
      {"{{SplitFilePath \"/a/b\"}} {{SplitFilePath \"/a//b/\"}} {{SplitFilePath \"/\"}}",
       "[/ /a /a/b] [/ /a /a/b] [/]"},
      {"{{SplitFilePath \"a/b\"}} {{SplitFilePath \"\"}} {{SplitFilePath \"../x/./y/..\"}}",
       "[a a/b] [.] [.. ../x]"},
      {"{{range SplitFilePath \"/srv/in\"}}{{PathBase .}};{{end}}", "/;srv;in;"},
      {"{{PathSeparator}} {{ApplicationPath}} {{Path \"$Path/keys/$Path\"}}",
       "/ /opt/qor /opt/qor/keys//opt/qor"},
      {"{{Contains \"Mailbox\" \"BOX\"}} {{Contains \"x\" \"\"}} {{Contains \"Ação\" \"ÇÃ\"}} {{Contains "
       "\"a\" \"b\"}}",
       "true true true false"},
      {"{{Lower \"ÀÉÎÕÜÇ ŁŽ ΑΒΓΣ ДОМ İ ABC\"}}", "àéîõüç łž αβγσ дом i abc"},
      {"{{Uppder \"àéîõüç łž αβγς дом ı straße ÿ µ abc\"}}", "ÀÉÎÕÜÇ ŁŽ ΑΒΓΣ ДОМ I STRAßE Ÿ Μ ABC"},
      // The templates call it by this name; there is no "Upper".
      {"{{Upper \"a\"}}", "PARSE: template: t:1: function \"Upper\" not defined"},
      {"{{Lower \"a\\xffB\"}}",
       "a\xff"
       "b"},  // stray bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(TemplateFuncs, SystemAndCatalogue) {
  // en-US makes the catalogue text English; the scope restores the earlier language when the test
  // ends.
  LanguageScope language("en-US");
  // The buffer starts zeroed and one byte is held back from gethostname, so the name stays
  // terminated even when it is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(Render("{{HostName}}"), host);
  EXPECT_EQ(Render("{{Plataform}}"), std::string(kBuildOS) + " " + kBuildArch);
  // An id the catalogue lacks prints !NOT_FOUND and the execution does not fail.
  EXPECT_EQ(Render("{{LanguageForID \"VersionPending\"}}|{{LanguageForID \"NoSuchId\"}}"),
            "version validation pending|!NOT_FOUND");
  EXPECT_EQ(Render("{{ClientVersion}}"), ClientName());
  {
    // With NewVersion set, ClientVersion adds the catalogue's pending-validation text and the new
    // version after the client name.
    auto l = WriteRecords();
    appInfo.NewVersion = "9.9.9-amd64";
  }
  EXPECT_EQ(Render("{{ClientVersion}}"), ClientName() + " version validation pending 9.9.9-amd64");
  {
    // The nested scope switches to pt-BR only for this block, and en-US comes back when the block
    // closes.
    LanguageScope pt("pt-BR");
    EXPECT_EQ(Render("{{ClientVersion}}"), ClientName() + " pendente validação da versão 9.9.9-amd64");
  }
  {
    auto l = WriteRecords();
    // Emptying NewVersion again under the lock returns appInfo to the state it had at the start of
    // the test, where ClientVersion was only the client name.
    appInfo.NewVersion.clear();
  }
}

}  // namespace
}  // namespace qor::web
