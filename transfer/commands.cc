#include "transfer/commands.h"

#include <utility>

#include "core/format.h"
#include "core/logger.h"
#include "core/process.h"

namespace qor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence that starts s[i], or 0 when the byte
// there does not start one (overlong forms, surrogates and values above
// U+10FFFF are not valid).
size_t ValidRuneLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned char b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void Record(const CommandValues& v, const std::function<void(const std::string&)>& add_message,
            bool warning, const std::string& message) {
  add_message(message);
  if (warning) {
    logger.LogWarningf("[%d-%d] [%s] %s", v.Process, v.TransferID, v.Mailbox, message);
  } else {
    logger.LogInfof("[%d-%d] [%s] %s", v.Process, v.TransferID, v.Mailbox, message);
  }
}

// "Running ... command {line}" is logged with a trailing "...".
void RecordStart(const CommandValues& v, const std::function<void(const std::string&)>& add_message,
                 const std::string& message) {
  add_message(message);
  logger.LogInfof("[%d-%d] [%s] %s...", v.Process, v.TransferID, v.Mailbox, message);
}

}  // namespace

std::vector<std::string> Tokens(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool single = false;
  bool dbl = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidRuneLength(s, i);
    if (n == 0) {
      word += kReplacement;
      ++i;
      continue;
    }
    char c = s[i];
    if (n == 1 && ((c == '\'' && !dbl) || (c == '"' && !single))) {
      bool& open = c == '\'' ? single : dbl;
      if (open) {
        // A closing quote ends the word, even an empty one.
        words.push_back(std::move(word));
        word.clear();
      }
      open = !open;
    } else if (n == 1 && (c == ' ' || c == '\t') && !single && !dbl) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string ParseCommands(std::string_view command, const CommandValues& v) {
  const std::pair<std::string_view, std::string> placeholders[] = {
      {"$Path", v.Path},
      {"$Local", v.Local},
      {"$Remote", v.Remote},
      {"$Process", Format("%d", v.Process)},
      {"$TransferID", Format("%d", v.TransferID)},
      {"$Mode", v.Mode},
      {"$Mailbox", v.Mailbox},
      {"$User", v.User},
      {"$Started", v.Started.Format(kDateTimeLayout)},
      {"$Ended", v.Ended.Format(kDateTimeLayout)},
      {"$ChangedTime", v.ChangedTime.Format(kDateTimeLayout)},
      {"$Status", Format("%d", v.Status)},
      {"$Size", Format("%d", v.Size)},
  };
  std::string out;
  out.reserve(command.size());
  size_t i = 0;
  while (i < command.size()) {
    size_t dollar = command.find('$', i);
    if (dollar == std::string_view::npos) break;
    out.append(command.substr(i, dollar - i));
    i = dollar;
    bool replaced = false;
    for (const auto& [name, value] : placeholders) {
      if (command.substr(i).starts_with(name)) {
        out += value;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '$';
      ++i;
    }
  }
  out.append(command.substr(i));
  return out;
}

std::vector<std::string> CommandWords(std::string_view command, const CommandValues& values) {
  std::vector<std::string> words = Tokens(command);
  for (std::string& word : words) word = ParseCommands(word, values);
  return words;
}

void RunCommands(std::string_view run_async, std::string_view run_sync, const CommandValues& v,
                 const std::function<void(const std::string&)>& add_message) {
  if (run_async.empty() && run_sync.empty()) return;
  std::string async_line = run_async.empty() ? "" : ParseCommands(run_async, v);
  std::string sync_line = run_sync.empty() ? "" : ParseCommands(run_sync, v);

  if (!async_line.empty()) {
    RecordStart(v, add_message, Format("Running asynchronous command {%s}", async_line));
    Result<pid_t> started = StartProcess(CommandWords(run_async, v));
    if (!started.ok()) {
      Record(v, add_message, true, Format("Asynchronous command error: %s", started.message()));
    }
  }

  if (!sync_line.empty()) {
    RecordStart(v, add_message, Format("Running synchronous command {%s}", sync_line));
    Result<ExitStatus> ended = RunProcess(CommandWords(run_sync, v));
    if (!ended.ok()) {
      Record(v, add_message, true, Format("Synchronous command ended with error: %s", ended.message()));
    } else if (!ended->success()) {
      Record(v, add_message, true, Format("Synchronous command ended with error: %s", ended->String()));
    } else {
      Record(v, add_message, false, Format("Synchronous command completed with exit code: %d", ended->code));
    }
  }
}

}  // namespace qor
