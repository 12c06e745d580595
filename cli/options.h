// The option convention shared by every command word.
//
//   FlagSet fs("mailbox");
//   auto& name = fs.String("name", "", "mailbox name");
//   auto& port = fs.Int("port", 22, "SFTP port");
//   auto& daemon = fs.Bool("daemon", false, "run as a service");
//   fs.Parse(args);            // ends the process on -h (0) or a bad option (2)
//   if (fs.Given("port")) ...  // apply only the options actually given
//
// An option is "-name" or "--name"; a valued option takes "-name value" or
// "-name=value"; a boolean takes a value only after "=" ("-disable=false").
// A repeated option keeps its last value. Parsing stops at the first
// argument that is not an option, or after "--"; no command with options
// takes anything else, so such an argument is refused like a bad option
// (status 2): a word after a boolean ("-disable false"), an option written
// with another dash ("–managers") or without one is never silently
// dropped.
//
// A password or key option (Secret) takes the value "-" to read it from
// standard input instead (ReadSecretFromStandardInput): every account of the
// machine can read a command line.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace qor {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();

  // Each returns a reference that stays valid for the FlagSet's lifetime.
  std::string& String(const std::string& name, std::string def, std::string usage);
  // A text option that holds a password or key (default empty). Given as
  // "-", Parse reads its value from standard input; the option list says
  // so. One option of a command line at most may give "-".
  std::string& Secret(const std::string& name, std::string usage);
  int64_t& Int(const std::string& name, int64_t def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);

  // Parses args; on "-h"/"-help" prints the option list on standard error
  // and ends the process with status 0; on an error prints one error line
  // and the option list on standard error and ends with status 2. After
  // AllowOnlyHelp, a parse that ends in anything but the help ends the
  // process with the refusal given there (status 1). Then reads the value
  // of a secret option given as "-" from standard input; a value that
  // cannot be read ends the process like a bad option (status 2).
  void Parse(const std::vector<std::string>& args);
  // The parse alone, without ending the process and without reading
  // standard input: returns the error text (already written to err_text
  // together with the option list), or OK; help_shown tells that "-h" was
  // given.
  Status TryParse(const std::vector<std::string>& args, std::string* err_text, bool* help_shown);

  bool Given(const std::string& name) const;
  const std::set<std::string>& given() const;
  // "Usage of <name>:" and one entry per option, sorted by name.
  std::string OptionList() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of a password or key option that asks for it to be read from
// standard input.
inline constexpr const char* kFromStandardInput = "-";

// Reads one line of standard input as the value of option ("-pwd"), its
// line end (LF or CR LF) removed; an empty line is the empty value. From a
// terminal it prompts on standard error and does not echo what is typed.
// Reads nothing past the line. Errors: the input ended before any byte,
// a line longer than 64 KiB, a failed read; each message names option.
Result<std::string> ReadSecretFromStandardInput(const std::string& option);

// True for the help option: "-h", "-help", "--h" or "--help".
bool IsHelpOption(std::string_view arg);

// True when one of the arguments before a lone "--" is the help option
// ("-h", "-help", "--h" or "--help"); whether the parse reaches it as an
// option (and not as a value) only the command's own FlagSet can tell.
bool MentionsHelp(const std::vector<std::string>& args);

// Lets this run go on only to show a command's help: the next Parse that
// does not end in the help prints refusal on standard output and ends the
// process with status 1; so does ShowHelpIfAsked without the help. Start-up
// calls it when another process owns the application folder, or the
// installation is refused, and the command line mentions the help.
void AllowOnlyHelp(std::string refusal);

// For the command words that take no options: when the first argument is
// the help option, prints "Usage of <word>:" and the synopsis lines on
// standard error and ends the process with status 0.
void ShowHelpIfAsked(const std::vector<std::string>& args, const char* word, const char* synopsis);

// Every account of the machine can read a process's command line
// (/proc/<pid>/cmdline, ps). main calls this first: it returns a copy of
// argv (argc entries and a null, kept for the life of the process) for the
// program to use, and overwrites with "x" in argv itself the passwords and
// keys given on the command line: the values of "-pwd" (mailbox, autoconfig,
// config), "-proxypassword" (config), "-p" (createkey) and "-key"
// (encryptfile, decryptfile), in any form the options take, and the text of
// encrypt. What was read before this call (by another process in the
// first moments of this one) cannot be taken back. A second call replaces
// the copy that the first returned.
char** HideSecretArguments(int argc, char** argv);

}  // namespace qor
