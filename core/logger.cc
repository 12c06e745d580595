#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "core/app.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/safe_path.h"
#include "core/timeutil.h"
#include "core/unicode.h"

namespace qor {

struct Logger::State {
  std::mutex mu;
  // Every field below is guarded by mu.
  bool installed = false;
  std::string folder;   // absolute logs folder
  int64_t keep = 0;     // retention in days; 0 or less never prunes
  int fd = -1;          // the open daily file, or -1
  std::string file_name;  // name of the open daily file
  int64_t total_error = 0;
  // Set once a write to the daily file failed and was reported; the next
  // write that works clears it, so that a later failure is reported again.
  bool write_failed = false;
  // Keys of the lines logged once (LogInfoOnce, LogWarningOnce) since the
  // daily file was opened.
  std::set<std::string, std::less<>> once;
};

Logger logger;

namespace {

// "log.<8 digits>.txt": the only entries retention and Clear may remove.
bool IsLogFileName(std::string_view name) {
  if (name.size() != 16 || !name.starts_with("log.") || !name.ends_with(".txt")) return false;
  return std::all_of(name.begin() + 4, name.begin() + 12, [](char c) { return c >= '0' && c <= '9'; });
}

// Names of the log files in folder, ascending.
Result<std::vector<std::string>> ListLogFiles(const std::string& folder) {
  Result<std::vector<std::string>> names = ListFolder(folder);
  if (!names.ok()) return names;
  std::erase_if(*names, [](const std::string& name) { return !IsLogFileName(name); });
  return names;
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Appends message with its control characters escaped: "\n", "\r", "\t",
// and "\xHH" for the other C0 characters and DEL, and for every byte that
// is not part of well-formed UTF-8. Messages carry names that a server, a
// user or a file chose; escaped, they can neither end the line early nor
// add a field to it, so one event is always one line of three
// tab-separated fields, and the file stays valid UTF-8 text.
void AppendEscaped(std::string& line, std::string_view message) {
  for (size_t i = 0; i < message.size();) {
    const auto c = static_cast<unsigned char>(message[i]);
    uint32_t rune;
    const int n = c < 0x80 ? 1 : DecodeUTF8(message, i, &rune);
    if (n == 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
      ++i;
    } else if (n == 1) {
      AppendEscapingControl(line, c, true);
      ++i;
    } else {
      line.append(message.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    }
  }
}

std::string Line(std::string_view level, std::string_view message) {
  std::string line = Now().Format(kDateTimeLayout);
  line += '\t';
  line += level;
  line += '\t';
  AppendEscaped(line, message);
  line += '\n';
  return line;
}

[[noreturn]] void ExitFatal() {
  std::fflush(nullptr);
  // As ExitNow (cli/startup.cc): other threads may still use process-wide
  // objects, so no destructors run.
  _exit(1);
}

}  // namespace

// The logger's steps; every one runs with s.mu held.
struct LoggerOps {
  // Writes line to the daily file, when one is open, and to standard
  // output. The console gets every line, also when the file cannot take it:
  // a full logs volume must not silence the program. A failed file write is
  // reported on the console once, as a counted Error line, until a write
  // works again; every line tries the file anew.
  static void Emit(Logger::State& s, std::string_view line) {
    Status written;
    if (s.fd >= 0) written = Files().Write(s.fd, line, "");
    WriteStdout(line);
    if (written.ok()) {
      s.write_failed = false;
      return;
    }
    if (s.write_failed) return;
    s.write_failed = true;
    ++s.total_error;
    WriteStdout(Line("Error", Format("Unable to write log file {%s}, lines are shown here only. Error: %s",
                                     Join(s.folder, s.file_name), written)));
  }

  static void CloseFile(Logger::State& s) {
    if (s.fd >= 0) Files().CloseQuietly(s.fd);
    s.fd = -1;
    s.file_name.clear();
    s.write_failed = false;
  }

  // Removes log files last modified before now minus the retention.
  static void Retain(Logger::State& s) {
    Result<std::vector<std::string>> names = ListLogFiles(s.folder);
    if (!names.ok()) {
      ++s.total_error;
      Emit(s, Line("Error", Format("Unable to list files in {%s}. Error: %s", s.folder,
                                   names.status())));
      return;
    }
    const Time cutoff = Now().Add(-Days(s.keep));
    for (const std::string& name : *names) {
      const std::string path = Join(s.folder, name);
      Result<struct stat> st = Files().Stat(path, FinalLink::kRefuse, "");
      if (!st.ok()) {
        Emit(s, Line("Warning", Format("Unable to get information about file {%s}", name)));
        continue;
      }
      if (!S_ISREG(st->st_mode)) continue;
      const Time modified = Time::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
      if (modified.Before(cutoff)) (void)Files().Remove(path, "");  // a failure is ignored
    }
  }

  // Makes sure today's file is the open one.
  static void Recycle(Logger::State& s) {
    if (!s.installed) return;
    const std::string name = "log." + Now().Format(kDateLayout) + ".txt";
    if (s.fd >= 0 && s.file_name == name) return;
    CloseFile(s);
    const std::string path = Join(s.folder, name);
    // Another account that could redirect the logs folder, or put a link
    // under today's name, would have this process write a file of its
    // choosing; neither is followed.
    Status err = CheckFolderNotRedirectable(s.folder);
    int fd = -1;
    if (err.ok()) {
      // Readable as well: a line logged once a day looks for itself in the
      // file first (DailyFileHolds).
      Result<int> opened = Files().Open(path, O_RDWR | O_APPEND | O_CREAT, 0755, "open " + path);
      if (opened.ok()) fd = *opened;
      err = opened.status();
    }
    if (!err.ok()) {
      WriteStdout(Line("Error", Format("Unable to create log file {%s}. Error: %s", name, err)));
      ExitFatal();
    }
    s.fd = fd;
    s.file_name = name;
    // Each daily file tells its own story: what was logged once goes into
    // the new file again.
    s.once.clear();
    if (s.keep > 0) Retain(s);
  }

  static void Log(Logger::State& s, std::string_view level, std::string_view message,
                  bool count) {
    Recycle(s);
    if (count) ++s.total_error;
    Emit(s, Line(level, message));
  }

  // Whether the open daily file already holds a line that ends in tail
  // ("\t<level>\t<message>\n"): a line written once a day may come from
  // an earlier run of the same day. Messages hold no tab or line feed of
  // their own (AppendEscaped), so only a whole line of that level and
  // message matches. A file that cannot be read holds nothing.
  static bool DailyFileHolds(const Logger::State& s, std::string_view tail) {
    if (s.fd < 0) return false;
    constexpr size_t kChunk = 64 * 1024;
    std::string window;  // the end of what was read, then the next chunk
    std::string chunk(kChunk, '\0');
    off_t offset = 0;
    for (;;) {
      Result<size_t> n = Files().ReadAt(s.fd, chunk.data(), chunk.size(), offset, "");
      if (!n.ok() || *n == 0) return false;
      offset += static_cast<off_t>(*n);
      window.append(chunk, 0, *n);
      if (window.find(tail) != std::string::npos) return true;
      // Keep what a match that straddles the next chunk would start with.
      if (window.size() >= tail.size()) window.erase(0, window.size() - tail.size() + 1);
    }
  }

  static void LogOnce(Logger::State& s, std::string_view level, std::string_view key, std::string_view message) {
    Recycle(s);
    if (!s.once.emplace(key).second) return;
    const std::string line = Line(level, message);
    // The console shows it once in each run; the file once in each day.
    if (DailyFileHolds(s, std::string_view(line).substr(line.find('\t')))) {
      WriteStdout(line);
      return;
    }
    Emit(s, line);
  }
};

Logger::Logger() : state_(new State) {}
Logger::~Logger() {
  LoggerOps::CloseFile(*state_);
  delete state_;
}

void Logger::Install(const std::string& folder, int64_t keep_days) {
  std::lock_guard l(state_->mu);
  LoggerOps::CloseFile(*state_);
  state_->installed = true;
  state_->folder = IsAbs(folder) ? folder : Join(appPath, folder);
  state_->keep = keep_days;
}

void Logger::LogInfo(std::string_view message) {
  std::lock_guard l(state_->mu);
  LoggerOps::Log(*state_, "Info", message, false);
}

void Logger::LogWarning(std::string_view message) {
  std::lock_guard l(state_->mu);
  LoggerOps::Log(*state_, "Warning", message, false);
}

void Logger::LogInfoOnce(std::string_view key, std::string_view message) {
  std::lock_guard l(state_->mu);
  LoggerOps::LogOnce(*state_, "Info", key, message);
}

void Logger::LogWarningOnce(std::string_view key, std::string_view message) {
  std::lock_guard l(state_->mu);
  LoggerOps::LogOnce(*state_, "Warning", key, message);
}

void Logger::LogError(std::string_view message) {
  std::lock_guard l(state_->mu);
  LoggerOps::Log(*state_, "Error", message, true);
}

void Logger::LogFatal(std::string_view message) {
  state_->mu.lock();  // never released: the process ends here
  LoggerOps::Log(*state_, "Error", message, false);
  ExitFatal();
}

void Logger::Print(std::string_view message) {
  std::lock_guard l(state_->mu);
  std::string line(message);
  line += '\n';
  WriteStdout(line);
}

void Logger::Fatal(std::string_view message) {
  state_->mu.lock();  // never released: the process ends here
  std::string line(message);
  line += '\n';
  WriteStdout(line);
  ExitFatal();
}

int64_t Logger::TotalError() {
  std::lock_guard l(state_->mu);
  return state_->total_error;
}

void Logger::Close() {
  std::lock_guard l(state_->mu);
  LoggerOps::CloseFile(*state_);
}

Status Logger::Clear() {
  std::lock_guard l(state_->mu);
  if (!state_->installed) return Status::Error("the logs folder is not set");
  Result<std::vector<std::string>> names = ListLogFiles(state_->folder);
  if (!names.ok()) return names.status();
  LoggerOps::CloseFile(*state_);
  for (const std::string& name : *names) {
    const std::string path = Join(state_->folder, name);
    Result<struct stat> st = Files().Stat(path, FinalLink::kRefuse, "");
    if (!st.ok() || !S_ISREG(st->st_mode)) continue;
    if (Status s = Files().Remove(path, "remove " + path); !s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace qor
