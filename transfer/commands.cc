#include "transfer/commands.h"

#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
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

std::atomic<int64_t> sync_warning_ms{std::chrono::milliseconds(kSyncCommandWarning).count()};

// How a waiting time reads in a message.
std::string Shown(std::chrono::milliseconds d) {
  if (d.count() % 60000 == 0) return Format("%d minutes", d.count() / 60000);
  return Format("%d ms", d.count());
}

// The synchronous commands that run now, so that the stop of the program
// can end them: a command is here from its start until it has ended, and is
// collected only after it left, so its process group id stays its own while
// it is here.
class RunningCommands {
 public:
  // Records the command started as pid for t; when the stop came first, the
  // command is ended at once.
  void Add(pid_t pid, const CommandValues& v, Transfer& t, const std::string& line) {
    std::lock_guard l(mu_);
    auto [it, added] = running_.emplace(pid, Entry{v.Process, v.TransferID, v.Mailbox, &t, line});
    if (stopped_) End(it->first, it->second);
  }

  void Remove(pid_t pid) {
    std::lock_guard l(mu_);
    running_.erase(pid);
  }

  bool Stopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }

  void Stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
    for (const auto& [pid, e] : running_) End(pid, e);
  }

 private:
  struct Entry {
    int64_t process;
    int64_t transfer;
    std::string mailbox;
    Transfer* t;  // its agent waits for the command, so t lives until Remove
    std::string line;
  };

  // Under mu_: the agent collects the child only after Remove.
  static void End(pid_t pid, const Entry& e) {
    (void)::kill(-pid, SIGTERM);  // a group that has ended meanwhile has nothing to end
    const std::string message =
        Format("Synchronous command {%s} was still running at the stop: SIGTERM sent to its process group %d",
               e.line, pid);
    e.t->AddMessage(message);
    logger.LogWarningf("[%d-%d] [%s] %s", e.process, e.transfer, e.mailbox, message);
  }

  std::mutex mu_;  // taken before a Transfer mutex and the logger's
  std::map<pid_t, Entry> running_;  // guarded by mu_
  bool stopped_ = false;            // guarded by mu_
};

// Never destroyed: an agent may still wait for a command while the process
// ends.
RunningCommands& Running() {
  static auto* running = new RunningCommands;
  return *running;
}

// Runs the synchronous command line (expanded: shown) of t to its end.
void RunSync(const CommandValues& v, Transfer& t, const std::string& line, const std::string& shown) {
  if (Running().Stopped()) {
    Warn(v, t, Format("Synchronous command {%s} not run: the program is stopping", shown));
    return;
  }
  NoteStart(v, t, Format("Running synchronous command {%s}", shown));
  Result<pid_t> started = StartProcessGroup(CommandWords(line, v));
  if (!started.ok()) {
    Warn(v, t, Format("Synchronous command ended with error: %s", started.message()));
    return;
  }
  const pid_t pid = *started;
  Running().Add(pid, v, t, shown);
  const std::chrono::milliseconds warn_after(sync_warning_ms.load());
  if (!AwaitProcessEnd(pid, warn_after)) {
    Warn(v, t, Format("Synchronous command {%s} is still running after %s", shown, Shown(warn_after)));
    AwaitProcessEnd(pid, std::chrono::milliseconds(-1));
  }
  Running().Remove(pid);
  Result<ExitStatus> ended = CollectProcess(pid);
  if (!ended.ok()) {
    Warn(v, t, Format("Synchronous command ended with error: %s", ended.message()));
  } else if (!ended->success()) {
    Warn(v, t, Format("Synchronous command ended with error: %s", ended->String()));
  } else {
    Note(v, t, Format("Synchronous command completed with exit code: %d", ended->code));
  }
}

}  // namespace

void SetSyncCommandWarningForTesting(std::chrono::milliseconds after) { sync_warning_ms = after.count(); }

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

  if (!sync_line.empty()) RunSync(v, t, run_sync, sync_line);
}

void RunTransferCommandsOnce(Transfer& t) {
  if (t.ClaimCommands()) RunTransferCommands(t);
}

void StopSyncCommands() { Running().Stop(); }

}  // namespace qor
