#include "cli/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli/commands.h"
#include "core/format.h"
#include "core/whole_number.h"

namespace qor {

namespace {

enum class Kind { kString, kInt, kBool };

struct Option {
  Kind kind = Kind::kString;
  // A password or key: the value "-" has it read from standard input.
  bool secret = false;
  std::string usage;
  // The default, as the option list shows it; empty for the zero value.
  std::string default_text;
  std::string text_value;
  int64_t int_value = 0;
  bool bool_value = false;
};

// Parses a whole-number option (decimal only: "-port 010" means 10).
// Returns the reason on failure.
const char* ParseIntOption(const std::string& text, int64_t* out) {
  switch (ParseInt64(text, out)) {
    case WholeNumber::kOk: return nullptr;
    case WholeNumber::kOutOfRange: return "value out of range";
    case WholeNumber::kNotANumber: break;
  }
  return "parse error";
}

// The boolean words: 1, t, T, true, TRUE, True and their false forms.
bool ParseBool(const std::string& text, bool* out) {
  static const std::map<std::string, bool> kWords = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
  };
  auto it = kWords.find(text);
  if (it == kWords.end()) return false;
  *out = it->second;
  return true;
}

// The refusal of a run that may only show help; empty otherwise.
std::string& OnlyHelpRefusal() {
  static std::string refusal;
  return refusal;
}

// The dashes that a document or a word processor puts where "-" was meant:
// hyphen, non-breaking hyphen, figure dash, en dash, em dash, horizontal
// bar, minus sign, small and full-width hyphen-minus.
std::string_view OtherDash(std::string_view arg) {
  static constexpr std::string_view kDashes[] = {
      "\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015", "\u2212", "\uFE63", "\uFF0D",
  };
  for (std::string_view dash : kDashes) {
    if (arg.starts_with(dash)) return dash;
  }
  return {};
}

// The error line for arg, the first argument that is not an option. None
// of the commands with options takes anything else, and a word left over
// is nearly always an option that was meant: a value given to a boolean
// after a blank, an option pasted with another dash, a missing dash.
// after_bool names the boolean option given just before arg, if any.
std::string NotAnOption(const std::string& arg, const std::string& after_bool) {
  bool as_bool = false;
  if (!after_bool.empty() && ParseBool(arg, &as_bool)) {
    return Format("argument %q is not an option: a boolean option takes its value after \"=\", as in -%s=%s", arg,
                  after_bool, arg);
  }
  if (std::string_view dash = OtherDash(arg); !dash.empty()) {
    return Format("argument %q is not an option: it begins with %q, which is not the dash \"-\" that options begin "
                  "with",
                  arg, dash);
  }
  return Format("argument %q is not an option: this command takes only options, each beginning with \"-\"", arg);
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  // Sorted by name, which is also the order of the option list. The nodes
  // never move, so references to their values stay valid.
  std::map<std::string, Option> options;
  std::set<std::string> given;

  Option& Define(const std::string& option_name, Kind kind, std::string usage) {
    auto [it, inserted] = options.try_emplace(option_name);
    if (!inserted) {
      // Two options of one set with the same name are a programming error.
      std::fprintf(stderr, "%s: option redefined: %s\n", name.c_str(), option_name.c_str());
      std::abort();
    }
    it->second.kind = kind;
    it->second.usage = std::move(usage);
    return it->second;
  }

  // Sets option from text; returns the error line or "".
  std::string Set(const std::string& option_name, Option& option, const std::string& value) {
    switch (option.kind) {
      case Kind::kString:
        option.text_value = value;
        break;
      case Kind::kInt: {
        int64_t parsed = 0;
        if (const char* why = ParseIntOption(value, &parsed))
          return Format("invalid value %q for flag -%s: %s", value, option_name, why);
        option.int_value = parsed;
        break;
      }
      case Kind::kBool: {
        bool parsed = false;
        if (!ParseBool(value, &parsed))
          return Format("invalid boolean value %q for -%s: parse error", value, option_name);
        option.bool_value = parsed;
        break;
      }
    }
    given.insert(option_name);
    return "";
  }

  // Parses one argument at index *i (advancing it past what it used).
  // Returns false when parsing stops there; *error is set on failure and
  // *help when the help option was asked for. *bool_alone names the
  // option when the argument was a boolean option without "=", else is
  // cleared.
  bool ParseOne(const std::vector<std::string>& args, size_t* i, std::string* error, bool* help,
                std::string* bool_alone) {
    bool_alone->clear();
    const std::string& arg = args[*i];
    // "-" alone and words without a leading dash are not options.
    if (arg.size() < 2 || arg[0] != '-') return false;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++*i;
        return false;
      }
    }
    std::string option_name = arg.substr(dashes);
    if (option_name.empty() || option_name[0] == '-' || option_name[0] == '=') {
      *error = Format("bad flag syntax: %s", arg);
      return false;
    }
    ++*i;
    bool has_value = false;
    std::string value;
    if (size_t eq = option_name.find('='); eq != std::string::npos) {
      value = option_name.substr(eq + 1);
      option_name.resize(eq);
      has_value = true;
    }
    auto it = options.find(option_name);
    if (it == options.end()) {
      if (option_name == "help" || option_name == "h") {
        *help = true;
      } else {
        *error = Format("flag provided but not defined: -%s", option_name);
      }
      return false;
    }
    Option& option = it->second;
    if (option.kind == Kind::kBool) {
      // A boolean takes its value only after "="; a following word is not
      // its value.
      if (!has_value) *bool_alone = option_name;
      *error = Set(option_name, option, has_value ? value : "true");
      return error->empty();
    }
    if (!has_value) {
      if (*i == args.size()) {
        *error = Format("flag needs an argument: -%s", option_name);
        return false;
      }
      value = args[(*i)++];
    }
    *error = Set(option_name, option, value);
    return error->empty();
  }
};

FlagSet::FlagSet(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }
FlagSet::~FlagSet() = default;

std::string& FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Option& option = impl_->Define(name, Kind::kString, std::move(usage));
  if (!def.empty()) option.default_text = Format("%q", def);
  option.text_value = std::move(def);
  return option.text_value;
}

int64_t& FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Option& option = impl_->Define(name, Kind::kInt, std::move(usage));
  if (def != 0) option.default_text = Format("%d", def);
  option.int_value = def;
  return option.int_value;
}

std::string& FlagSet::Secret(const std::string& name, std::string usage) {
  Option& option = impl_->Define(name, Kind::kString, std::move(usage));
  option.secret = true;
  return option.text_value;
}

bool& FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Option& option = impl_->Define(name, Kind::kBool, std::move(usage));
  if (def) option.default_text = "true";
  option.bool_value = def;
  return option.bool_value;
}

Status FlagSet::TryParse(const std::vector<std::string>& args, std::string* err_text, bool* help_shown) {
  err_text->clear();
  *help_shown = false;
  size_t i = 0;
  std::string error, bool_alone, last_bool;
  bool help = false;
  while (i < args.size() && impl_->ParseOne(args, &i, &error, &help, &bool_alone)) {
    last_bool = bool_alone;
  }
  if (help) {
    *help_shown = true;
    *err_text = OptionList();
    return Status::OK();
  }
  if (error.empty() && i < args.size()) {
    // After a lone "--" the next argument is what is left over.
    error = NotAnOption(args[i], i > 0 && args[i - 1] == "--" ? "" : last_bool);
  }
  if (error.empty()) {
    std::vector<std::string> from_input;
    for (const auto& [name, option] : impl_->options) {
      if (option.secret && impl_->given.count(name) > 0 && option.text_value == kFromStandardInput) {
        from_input.push_back("-" + name);
      }
    }
    if (from_input.size() > 1) {
      std::string names = from_input[0];
      for (size_t k = 1; k < from_input.size(); ++k) {
        names += (k + 1 == from_input.size() ? " and " : ", ") + from_input[k];
      }
      error = Format("only one option may read its value from standard input: %s %s give %q", names,
                     from_input.size() == 2 ? "both" : "all", kFromStandardInput);
    }
  }
  if (!error.empty()) {
    *err_text = error + "\n" + OptionList();
    return Status::Error(error);
  }
  return Status::OK();
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string text;
  bool help = false;
  Status s = TryParse(args, &text, &help);
  if (help || !s.ok()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    ExitNow(help ? 0 : 2);
  }
  if (const std::string& refusal = OnlyHelpRefusal(); !refusal.empty()) {
    std::printf("%s\n", refusal.c_str());
    ExitNow(1);
  }
  for (auto& [name, option] : impl_->options) {
    if (!option.secret || impl_->given.count(name) == 0 || option.text_value != kFromStandardInput) continue;
    Result<std::string> value = ReadSecretFromStandardInput("-" + name);
    if (!value.ok()) {
      const std::string refused = value.message() + "\n" + OptionList();
      std::fwrite(refused.data(), 1, refused.size(), stderr);
      ExitNow(2);
    }
    option.text_value = std::move(value).value();
  }
}

bool FlagSet::Given(const std::string& name) const { return impl_->given.count(name) > 0; }
const std::set<std::string>& FlagSet::given() const { return impl_->given; }

bool IsHelpOption(std::string_view arg) { return arg == "-h" || arg == "-help" || arg == "--h" || arg == "--help"; }

bool MentionsHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (IsHelpOption(arg)) return true;
  }
  return false;
}

void AllowOnlyHelp(std::string refusal) { OnlyHelpRefusal() = std::move(refusal); }

void ShowHelpIfAsked(const std::vector<std::string>& args, const char* word, const char* synopsis) {
  if (args.empty() || !IsHelpOption(args[0])) {
    if (const std::string& refusal = OnlyHelpRefusal(); !refusal.empty()) {
      std::printf("%s\n", refusal.c_str());
      ExitNow(1);
    }
    return;
  }
  const std::string text = Format("Usage of %s:\n%s", word, synopsis);
  std::fwrite(text.data(), 1, text.size(), stderr);
  ExitNow(0);
}

char** HideSecretArguments(int argc, char** argv) {
  static std::vector<std::string> kept;
  static std::vector<char*> pointers;
  kept.assign(argv, argv + argc);
  pointers.clear();
  for (std::string& arg : kept) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  static const std::map<std::string, std::set<std::string>> kSecretOptions = {
      {"mailbox", {"pwd"}},        {"autoconfig", {"pwd"}},     {"config", {"pwd", "proxypassword"}},
      {"createkey", {"p"}},        {"encryptfile", {"key"}},    {"decryptfile", {"key"}},
  };
  auto hide = [](char* text) {
    for (; *text != '\0'; ++text) *text = 'x';
  };
  if (argc < 2) return pointers.data();
  const std::string word = argv[1];
  if (word == "encrypt") {
    for (int k = 2; k < argc; ++k) {
      if (std::string_view(argv[k]) != "--") hide(argv[k]);
    }
    return pointers.data();
  }
  auto secret = kSecretOptions.find(word);
  if (secret == kSecretOptions.end()) return pointers.data();
  // Any argument shaped as one of the options counts, wherever it stands:
  // hiding a word that the parse takes otherwise costs nothing, the
  // program reads the copy.
  for (int k = 2; k < argc; ++k) {
    std::string_view arg = argv[k];
    if (arg.size() < 2 || arg[0] != '-') continue;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const size_t eq = arg.find('=');
    if (secret->second.count(std::string(arg.substr(0, eq))) == 0) continue;
    if (eq != std::string_view::npos) {
      hide(argv[k] + (arg.data() - argv[k]) + eq + 1);
    } else if (k + 1 < argc) {
      hide(argv[++k]);
    }
  }
  return pointers.data();
}

std::string FlagSet::OptionList() const {
  // Each entry: "  -name type" on one line ("  -name" for a boolean), then
  // the usage text indented on the next, with the default appended when it
  // is not the zero value. A boolean says how it is given false, a secret
  // that it can come from standard input.
  std::string out = Format("Usage of %s:\n", impl_->name);
  for (const auto& [name, option] : impl_->options) {
    if (option.kind == Kind::kBool) {
      out += Format("  -%s\n    \t", name);
    } else {
      out += Format("  -%s %s\n    \t", name, option.kind == Kind::kInt ? "int" : "string");
    }
    for (char c : option.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (option.kind == Kind::kBool) out += Format("; -%s=false turns it off", name);
    if (option.secret) out += Format("; %q reads it from standard input", kFromStandardInput);
    if (!option.default_text.empty()) out += Format(" (default %s)", option.default_text);
    out += "\n";
  }
  return out;
}


}  // namespace qor
