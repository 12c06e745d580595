#include "cli/options.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qor {
namespace {

// The option set used by the table: one option of each type, with zero and
// non-zero defaults.
struct Sample {
  FlagSet fs{"mailbox"};
  std::string& name = fs.String("name", "", "mailbox name");
  std::string& protocol = fs.String("protocol", "SFTP", "protocol name");
  int64_t& port = fs.Int("port", 22, "SFTP port");
  int64_t& sessions = fs.Int("sessions", 0, "session slots");
  bool& disabled = fs.Bool("disabled", false, "mailbox disabled");
  bool& proxy = fs.Bool("proxy", true, "connect through the proxy\nwhen one is set");
};

const char kList[] =
    "Usage of mailbox:\n"
    "  -disabled bool\n"
    "    \tmailbox disabled\n"
    "  -name string\n"
    "    \tmailbox name\n"
    "  -port int\n"
    "    \tSFTP port (default 22)\n"
    "  -protocol string\n"
    "    \tprotocol name (default \"SFTP\")\n"
    "  -proxy bool\n"
    "    \tconnect through the proxy\n"
    "    \twhen one is set (default true)\n"
    "  -sessions int\n"
    "    \tsession slots\n";

TEST(FlagSetTest, OptionListIsSortedWithTypesAndNonZeroDefaults) {
  Sample s;
  EXPECT_EQ(s.fs.OptionList(), kList);
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string name;
    int64_t port;
    bool disabled;
    bool proxy;
    std::set<std::string> given;
    std::vector<std::string> positional;
  };
  const Case cases[] = {
      {"nothing given keeps defaults", {}, "", 22, false, true, {}, {}},
      {"separate value", {"-name", "M1", "-port", "2222"}, "M1", 2222, false, true, {"name", "port"}, {}},
      {"value after equals", {"-name=M1", "-port=-1"}, "M1", -1, false, true, {"name", "port"}, {}},
      {"two dashes", {"--name", "M1", "--port=23"}, "M1", 23, false, true, {"name", "port"}, {}},
      {"empty value after equals", {"-name="}, "", 22, false, true, {"name"}, {}},
      {"value may begin with a dash", {"-name", "-port"}, "-port", 22, false, true, {"name"}, {}},
      {"equals inside the value", {"-name=a=b"}, "a=b", 22, false, true, {"name"}, {}},
      {"repeated option keeps the last", {"-port", "1", "-port", "2"}, "", 2, false, true, {"port"}, {}},
      {"boolean alone", {"-disabled"}, "", 22, true, true, {"disabled"}, {}},
      {"boolean word after is positional", {"-proxy", "false"}, "", 22, false, true, {"proxy"}, {"false"}},
      {"boolean false after equals", {"-proxy=false"}, "", 22, false, false, {"proxy"}, {}},
      {"boolean 0 and t", {"-proxy=0", "-disabled=t"}, "", 22, true, false, {"proxy", "disabled"}, {}},
      {"boolean TRUE", {"-disabled=TRUE"}, "", 22, true, true, {"disabled"}, {}},
      {"decimal with leading zero", {"-port", "010"}, "", 10, false, true, {"port"}, {}},
      {"largest int64", {"-port=9223372036854775807"}, "", INT64_MAX, false, true, {"port"}, {}},
      {"smallest int64", {"-port=-9223372036854775808"}, "", INT64_MIN, false, true, {"port"}, {}},
      {"stops at first non-option", {"-port", "1", "a", "-name", "x"}, "", 1, false, true, {"port"}, {"a", "-name", "x"}},
      {"lone dash is positional", {"-", "-port", "1"}, "", 22, false, true, {}, {"-", "-port", "1"}},
      {"double dash ends options", {"-disabled", "--", "-port", "1"}, "", 22, true, true, {"disabled"}, {"-port", "1"}},
      {"default value given explicitly counts as given", {"-port=22"}, "", 22, false, true, {"port"}, {}},
  };
  for (const auto& c : cases) {
    Sample s;
    std::string err;
    bool help = true;
    Status st = s.fs.TryParse(c.args, &err, &help);
    EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    EXPECT_FALSE(help) << c.what;
    EXPECT_EQ(err, "") << c.what;
    EXPECT_EQ(s.name, c.name) << c.what;
    EXPECT_EQ(s.port, c.port) << c.what;
    EXPECT_EQ(s.disabled, c.disabled) << c.what;
    EXPECT_EQ(s.proxy, c.proxy) << c.what;
    EXPECT_EQ(s.fs.given(), c.given) << c.what;
    for (const auto& g : c.given) EXPECT_TRUE(s.fs.Given(g)) << c.what;
    EXPECT_EQ(s.fs.positional(), c.positional) << c.what;
  }
}

TEST(FlagSetTest, RefusedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the error line printed before the option list
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--colour=red"}, "flag provided but not defined: -colour"},
      {{"-Name", "M1"}, "flag provided but not defined: -Name"},  // names are case-sensitive
      {{"-port"}, "flag needs an argument: -port"},
      {{"-name", "M1", "-name"}, "flag needs an argument: -name"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "0x10"}, "invalid value \"0x10\" for flag -port: parse error"},
      {{"-port", "1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-disabled=yes"}, "invalid boolean value \"yes\" for -disabled: parse error"},
      {{"-disabled="}, "invalid boolean value \"\" for -disabled: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    Sample s;
    std::string err;
    bool help = true;
    Status st = s.fs.TryParse(c.args, &err, &help);
    EXPECT_FALSE(st.ok()) << c.line;
    EXPECT_FALSE(help) << c.line;
    EXPECT_EQ(st.message(), c.line);
    EXPECT_EQ(err, c.line + "\n" + kList);
  }
}

TEST(FlagSetTest, HelpShowsOptionList) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Sample s;
    std::string err;
    bool help = false;
    Status st = s.fs.TryParse({"-port", "1", arg, "-x"}, &err, &help);
    EXPECT_TRUE(st.ok()) << arg;
    EXPECT_TRUE(help) << arg;
    EXPECT_EQ(err, kList) << arg;
  }
  // A set that defines "h" itself gets no help from the parser.
  FlagSet fs("own");
  bool& h = fs.Bool("h", false, "host");
  std::string err;
  bool help = true;
  EXPECT_TRUE(fs.TryParse({"-h"}, &err, &help).ok());
  EXPECT_FALSE(help);
  EXPECT_TRUE(h);
}

TEST(FlagSetTest, ParseEndsTheProcessWithItsStatus) {
  Sample s;
  EXPECT_EXIT(s.fs.Parse({"-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of mailbox:\n");
  EXPECT_EXIT(s.fs.Parse({"-help"}), ::testing::ExitedWithCode(0), "^Usage of mailbox:\n");
}

}  // namespace
}  // namespace qor
