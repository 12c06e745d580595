/*
 * Tests the command-line option parser and the hiding of secret arguments. Sample binds one option
 * of each kind to a reference, and each test reads the parsed values through those references
 * after TryParse. TryParse returns a Status and writes the error or help text into err and the
 * help request into help. Parse shows the same outcomes by ending the process. HideSecretArguments
 * overwrites secret values in argv in place and returns a copy that still holds them, checked both
 * on a local vector and through /proc on a running qor.
 */
#include "cli/options.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

namespace qor {
namespace {

// The option set used by the table: one option of each type, with zero and
// non-zero defaults.
struct Sample {
  // fs is declared first because members are initialized in declaration order; every reference
  // below is bound by a call on fs, which must already be constructed.
  FlagSet fs{"mailbox"};
  std::string& name = fs.String("name", "", "mailbox name");
  std::string& protocol = fs.String("protocol", "SFTP", "protocol name");
  int64_t& port = fs.Int("port", 22, "SFTP port");
  int64_t& sessions = fs.Int("sessions", 0, "session slots");
  bool& disabled = fs.Bool("disabled", false, "mailbox disabled");
  // A newline in the help text becomes a second line with the same "    \t" indent in the list,
  // and the boolean note and default follow the last line.
  bool& proxy = fs.Bool("proxy", true, "connect through the proxy\nwhen one is set");
  // A secret has no default, and the option list marks it as readable from standard input with
  // "-".
  std::string& pwd = fs.Secret("pwd", "password");
  std::string& key = fs.Secret("key", "key");
};

// Booleans show how they are turned off, secrets that they can come from
// standard input.
const char kList[] =
    "Usage of mailbox:\n"
    "  -disabled\n"
    "    \tmailbox disabled; -disabled=false turns it off\n"
    "  -key string\n"
    "    \tkey; \"-\" reads it from standard input\n"
    "  -name string\n"
    "    \tmailbox name\n"
    "  -port int\n"
    "    \tSFTP port (default 22)\n"
    "  -protocol string\n"
    "    \tprotocol name (default \"SFTP\")\n"
    "  -proxy\n"
    "    \tconnect through the proxy\n"
    "    \twhen one is set; -proxy=false turns it off (default true)\n"
    "  -pwd string\n"
    "    \tpassword; \"-\" reads it from standard input\n"
    "  -sessions int\n"
    "    \tsession slots\n";

// Options appear sorted by name, and a default is shown only when it is non-zero: port 22,
// protocol "SFTP" and proxy true show theirs, while name "", sessions 0 and disabled false do not.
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
  };
  // Each row gives the arguments, the expected name, port, disabled and proxy values, and the
  // exact set of options reported as given, including those given with their default value.
  const Case cases[] = {
      {"nothing given keeps defaults", {}, "", 22, false, true, {}},
      {"separate value", {"-name", "M1", "-port", "2222"}, "M1", 2222, false, true, {"name", "port"}},
      {"value after equals", {"-name=M1", "-port=-1"}, "M1", -1, false, true, {"name", "port"}},
      {"two dashes", {"--name", "M1", "--port=23"}, "M1", 23, false, true, {"name", "port"}},
      {"empty value after equals", {"-name="}, "", 22, false, true, {"name"}},
      {"value may begin with a dash", {"-name", "-port"}, "-port", 22, false, true, {"name"}},
      {"value may be another dash", {"-name", "\u2013x"}, "\u2013x", 22, false, true, {"name"}},
      {"equals inside the value", {"-name=a=b"}, "a=b", 22, false, true, {"name"}},
      {"repeated option keeps the last", {"-port", "1", "-port", "2"}, "", 2, false, true, {"port"}},
      {"boolean alone", {"-disabled"}, "", 22, true, true, {"disabled"}},
      {"boolean false after equals", {"-proxy=false"}, "", 22, false, false, {"proxy"}},
      {"boolean 0 and t", {"-proxy=0", "-disabled=t"}, "", 22, true, false, {"proxy", "disabled"}},
      {"boolean TRUE", {"-disabled=TRUE"}, "", 22, true, true, {"disabled"}},
      {"decimal with leading zero", {"-port", "010"}, "", 10, false, true, {"port"}},
      {"largest int64", {"-port=9223372036854775807"}, "", INT64_MAX, false, true, {"port"}},
      {"smallest int64", {"-port=-9223372036854775808"}, "", INT64_MIN, false, true, {"port"}},
      {"double dash ends options", {"-disabled", "--"}, "", 22, true, true, {"disabled"}},
      {"default value given explicitly counts as given", {"-port=22"}, "", 22, false, true, {"port"}},
      // The parse alone reads no standard input.
      {"one secret from standard input", {"-pwd", "-", "-key=k"}, "", 22, false, true, {"pwd", "key"}},
  };
  // A fresh Sample per row keeps values and the given set from one row out of the next.
  for (const auto& c : cases) {
    Sample s;
    std::string err;
    // help starts true so the check below proves TryParse clears it on a plain parse.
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
    // given() must hold exactly the expected names, and Given(name) must agree for each of them.
    for (const auto& g : c.given) EXPECT_TRUE(s.fs.Given(g)) << c.what;
  }
}

TEST(FlagSetTest, RefusedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the error line printed before the option list
  };
  // Each row gives the single message line. Options written with two dashes are still named with
  // one, as in "--colour=red" reported as -colour.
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
      // Nothing but options: a word left over is refused, never dropped
      // with the options after it.
      {{"-disabled", "false", "-port", "5"},
       "argument \"false\" is not an option: a boolean option takes its value after \"=\", as in -disabled=false"},
      {{"-proxy", "-disabled", "0"},
       "argument \"0\" is not an option: a boolean option takes its value after \"=\", as in -disabled=0"},
      {{"\u2013port", "7"},
       "argument \"\u2013port\" is not an option: it begins with \"\u2013\", which is not the dash \"-\" that "
       "options begin with"},
      {{"-name", "M1", "\u2014name", "M2"},
       "argument \"\u2014name\" is not an option: it begins with \"\u2014\", which is not the dash \"-\" that "
       "options begin with"},
      {{"-port", "1", "backup", "/b"},
       "argument \"backup\" is not an option: this command takes only options, each beginning with \"-\""},
      {{"-disabled", "--", "false"},
       "argument \"false\" is not an option: this command takes only options, each beginning with \"-\""},
      {{"-"}, "argument \"-\" is not an option: this command takes only options, each beginning with \"-\""},
      {{"-port=1", "true"},
       "argument \"true\" is not an option: this command takes only options, each beginning with \"-\""},
      // One line of standard input is one value.
      {{"-pwd", "-", "-key=-"},
       "only one option may read its value from standard input: -key and -pwd both give \"-\""},
  };
  for (const auto& c : cases) {
    Sample s;
    std::string err;
    bool help = true;
    Status st = s.fs.TryParse(c.args, &err, &help);
    // Every refusal must also leave help false.
    EXPECT_FALSE(st.ok()) << c.line;
    EXPECT_FALSE(help) << c.line;
    EXPECT_EQ(st.message(), c.line);
    // err holds the message line, a newline, then the whole option list; for {"-x"} that is "flag
    // provided but not defined: -x\n" followed by kList.
    EXPECT_EQ(err, c.line + "\n" + kList);
  }
}

TEST(FlagSetTest, HelpShowsOptionList) {
  // A help word ends the parse wherever it appears: the "-x" after it is never reported, the
  // status is ok, and err holds only the list.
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
  // An option named "h" takes the word itself, so the parser reports no help request and sets the
  // option.
  bool& h = fs.Bool("h", false, "host");
  std::string err;
  bool help = true;
  EXPECT_TRUE(fs.TryParse({"-h"}, &err, &help).ok());
  EXPECT_FALSE(help);
  EXPECT_TRUE(h);
}

// Each EXPECT_EXIT runs the call in a child process and matches the regex against its standard
// error: status 2 after an error line and the list, 0 after help.
TEST(FlagSetTest, ParseEndsTheProcessWithItsStatus) {
  Sample s;
  EXPECT_EXIT(s.fs.Parse({"-x"}), ::testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of mailbox:\n");
  EXPECT_EXIT(s.fs.Parse({"-help"}), ::testing::ExitedWithCode(0), "^Usage of mailbox:\n");
}

// The program reads a copy of its command line; in the command line itself
// the passwords and keys are overwritten.
TEST(HideSecretArgumentsTest, OverwritesPasswordsAndKeepsACopy) {
  // shown is what must remain in argv: each secret value is replaced by as many 'x' as it has
  // characters ("s3cret" becomes "xxxxxx"), and for "--pwd=abc" only the part after "=" changes.
  const struct {
    std::vector<std::string> args, shown;  // after "qor"
  } cases[] = {
      {{"mailbox", "-name", "M", "-pwd", "s3cret", "-pwdauth"},
       {"mailbox", "-name", "M", "-pwd", "xxxxxx", "-pwdauth"}},
      {{"autoconfig", "-user", "u", "--pwd=abc"}, {"autoconfig", "-user", "u", "--pwd=xxx"}},
      {{"config", "-proxypassword", "pp", "-pwd=k", "-managers", "2"},
       {"config", "-proxypassword", "xx", "-pwd=x", "-managers", "2"}},
      {{"createkey", "-p", "-dash", "-a", "rsa-2048"}, {"createkey", "-p", "xxxxx", "-a", "rsa-2048"}},
      {{"encryptfile", "-in", "a", "-key", "k1"}, {"encryptfile", "-in", "a", "-key", "xx"}},
      {{"decryptfile", "--key", "k2", "-in", "a"}, {"decryptfile", "--key", "xx", "-in", "a"}},
      {{"encrypt", "--", "-text"}, {"encrypt", "--", "xxxxx"}},
      {{"encrypt", "text"}, {"encrypt", "xxxx"}},
      // Nothing else: an option without its value, another option of the
      // same start, the same name in a command where it is no password.
      {{"mailbox", "-pwdauth", "-name", "pwd", "-pwd"}, {"mailbox", "-pwdauth", "-name", "pwd", "-pwd"}},
      {{"sendfolder", "-pwd", "x", "-key", "y"}, {"sendfolder", "-pwd", "x", "-key", "y"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // memory owns the strings and argv points into them, so any overwrite HideSecretArguments
    // makes is visible in memory and compared as shown.
    std::vector<std::string> memory = {"qor"};
    memory.insert(memory.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : memory) argv.push_back(a.data());
    // The terminating null matches the argv layout that main receives.
    argv.push_back(nullptr);
    char** copy = HideSecretArguments(static_cast<int>(memory.size()), argv.data());
    std::vector<std::string> shown(memory.begin() + 1, memory.end()), read;
    // The copy is read from index 1 up to its null terminator and must equal the arguments as
    // given.
    for (size_t k = 1; copy[k] != nullptr; ++k) read.emplace_back(copy[k]);
    EXPECT_EQ(shown, c.shown) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(read, c.args);
    // The copy must also end with a null at index argc.
    EXPECT_EQ(copy[memory.size()], nullptr);
  }
}

// Another process reads the command line of a running qor: the key is no
// longer there.
TEST(HideSecretArgumentsTest, ARunningProgramShowsNoKey) {
  testing::TempDir app;
  const std::string link = app.Join("qor");
  // The child runs the built program through this link.
  ASSERT_EQ(::symlink(QOR_BINARY, link.c_str()), 0);
  int input[2];
  // O_CLOEXEC keeps the write end out of the child after exec. dup2 clears the flag on descriptor
  // 0, so only the read end survives as standard input.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string out = app.Join("out"), key = "0123456789-secret-key";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Waits on its input, which stays open until the test has looked.
    ::dup2(input[0], 0);
    ::execl(link.c_str(), link.c_str(), "encryptfile", "-in", "/dev/stdin", "-out", out.c_str(), "-key",
            key.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit ends the forked child without running the test process's
    // exit handlers.
    _exit(127);
  }
  ::close(input[0]);
  // /proc/PID/cmdline separates arguments with NUL bytes, so the hidden form is "-key", a NUL,
  // then 21 'x' for the 21-character key.
  const std::string hidden = "-key" + std::string(1, '\0') + std::string(key.size(), 'x');
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The child may not have overwritten its arguments yet, so the file is polled every 10 ms for up
  // to 60 seconds.
  while (shown.find(hidden) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shown = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  }
  ::close(input[1]);
  // The write end was closed just above, which gives the child end of input so it can finish and
  // be reaped with status 0.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_NE(shown.find(hidden), std::string::npos) << shown;
  // The key must not appear anywhere in the last command line that was read.
  EXPECT_EQ(shown.find(key), std::string::npos);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qor
