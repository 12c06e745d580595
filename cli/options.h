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
// "-name=value"; a boolean takes a value only after "=". Parsing stops at the
// first non-option or after "--"; the rest are positional arguments. A
// repeated option keeps its last value.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/status.h"

namespace qor {

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();

  // Each returns a reference that stays valid for the FlagSet's lifetime.
  std::string& String(const std::string& name, std::string def, std::string usage);
  int64_t& Int(const std::string& name, int64_t def, std::string usage);
  bool& Bool(const std::string& name, bool def, std::string usage);

  // Parses args; on "-h"/"-help" prints the option list on standard error
  // and ends the process with status 0; on an error prints one error line
  // and the option list on standard error and ends with status 2.
  void Parse(const std::vector<std::string>& args);
  // The same without ending the process: returns the error text (already
  // written to err_text together with the option list), or OK; help_shown
  // tells that "-h" was given.
  Status TryParse(const std::vector<std::string>& args, std::string* err_text, bool* help_shown);

  bool Given(const std::string& name) const;
  const std::set<std::string>& given() const;
  const std::vector<std::string>& positional() const;
  // "Usage of <name>:" and one entry per option, sorted by name.
  std::string OptionList() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor
