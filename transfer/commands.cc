#include "transfer/commands.h"

#include <utility>

#include "core/app.h"
#include "core/config.h"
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

// Each event goes into the transfer's messages and into the log, prefixed
// with "[ProcessID-TransferID] [mailbox name]". A start is logged with a
// trailing "...".
void NoteStart(const CommandValues& v, Transfer& t, const std::string& message) {
  t.AddMessage(message);
  logger.LogInfof("[%d-%d] [%s] %s...", v.Process, v.TransferID, v.Mailbox, message);
}

void Note(const CommandValues& v, Transfer& t, const std::string& message) {
  t.AddMessage(message);
  logger.LogInfof("[%d-%d] [%s] %s", v.Process, v.TransferID, v.Mailbox, message);
}

// A command's failure is a warning: it never fails the transfer or the job.
void Warn(const CommandValues& v, Transfer& t, const std::string& message) {
  t.AddMessage(message);
  logger.LogWarningf("[%d-%d] [%s] %s", v.Process, v.TransferID, v.Mailbox, message);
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

CommandValues CommandValuesOf(const Transfer& t) {
  CommandValues v;
  v.Path = appPath;
  v.Local = t.Local;
  v.Remote = t.Remote;
  v.Process = t.ProcessID;
  v.TransferID = t.TransferID;
  v.Mode = t.Mode.String();
  if (t.Mailbox) {
    auto lock = ReadRecords();
    v.Mailbox = t.Mailbox->Name;
    v.User = t.Mailbox->User;
  }
  Transfer::State state = t.Snapshot();
  v.Started = state.Started;
  v.Ended = state.Ended;
  v.ChangedTime = t.ModTime;
  v.Status = state.Status;
  v.Size = t.Size;
  return v;
}

std::string ParseCommands(std::string_view command, const Transfer& t) {
  return ParseCommands(command, CommandValuesOf(t));
}

void RunTransferCommands(Transfer& t) {
  const std::string& run_async = t.RunAsync;
  const std::string& run_sync = t.RunSync;
  if (run_async.empty() && run_sync.empty()) return;
  const CommandValues v = CommandValuesOf(t);
  std::string async_line = run_async.empty() ? "" : ParseCommands(run_async, v);
  std::string sync_line = run_sync.empty() ? "" : ParseCommands(run_sync, v);

  if (!async_line.empty()) {
    NoteStart(v, t, Format("Running asynchronous command {%s}", async_line));
    Result<pid_t> started = StartProcess(CommandWords(run_async, v));
    if (!started.ok()) {
      Warn(v, t, Format("Asynchronous command error: %s", started.message()));
    }
  }

  if (!sync_line.empty()) {
    NoteStart(v, t, Format("Running synchronous command {%s}", sync_line));
    Result<ExitStatus> ended = RunProcess(CommandWords(run_sync, v));
    if (!ended.ok()) {
      Warn(v, t, Format("Synchronous command ended with error: %s", ended.message()));
    } else if (!ended->success()) {
      Warn(v, t, Format("Synchronous command ended with error: %s", ended->String()));
    } else {
      Note(v, t, Format("Synchronous command completed with exit code: %d", ended->code));
    }
  }
}

}  // namespace qor
