// The process-wide log. Log lines (Info, Warning, Error) go to the daily file
// "log.YYYYMMDD.txt" in the logs folder and are echoed to standard output;
// console messages go to standard output only. Every operation takes the
// logger's mutex, which is a leaf: no other lock is taken while it is held.
//
// A log line is "<02/01/2006 15:04:05>\t<level>\t<message>\n" in local time,
// with the control characters of the message (line feeds, tabs, the other
// C0 characters and DEL) written as "\n", "\r", "\t" or "\xHH", so that
// every event is one line of three fields, and every byte that is not part
// of well-formed UTF-8 written as "\xHH", so that the file stays UTF-8. It
// is written to the file in one write and then to standard output. Standard
// output gets every line, also one that the file could not take (a full
// logs volume): the first such failure is reported there as a counted Error
// line "Unable to write log file {<path>}, ...", and every later line tries
// the file again; once a write works, the next failure is reported again.
// The daily file is opened at the first line after Install, Close
// or Clear and at the first line of each day (by the process clock, see
// core/timeutil.h): created with mode 0755 when missing, never through a
// link, and only once no other account can redirect the logs folder
// (CheckFolderNotRedirectable in core/safe_path.h). Each opening then runs
// the retention pass, which removes log files last modified more than the
// retention before now. Retention and Clear only ever remove regular files
// named "log.<8 digits>.txt": the logs folder may be shared with other
// files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/status.h"

namespace qor {

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Turns the console-only logger into the file logger: folder is the logs
  // folder as created by start-up (ResolveFolder in core/folders.h: "$Path"
  // expanded and absolute; a relative folder is taken inside appPath),
  // keep_days the retention (0 or less keeps every file). Called once by
  // start-up, after the folder exists. Until then log lines go to standard
  // output only.
  void Install(const std::string& folder, int64_t keep_days);

  // If today's file cannot be opened, or the logs folder is refused, the
  // line "Unable to create log file {<name>}. Error: <reason>" is written
  // to standard output as an Error line and the process ends with status 1.
  void LogInfo(std::string_view message);
  void LogError(std::string_view message);  // counts toward the exit status
  template <typename... A>
  void LogInfof(std::string_view format, const A&... args) { LogInfo(Format(format, args...)); }
  template <typename... A>
  void LogWarningf(std::string_view format, const A&... args) { LogWarning(Format(format, args...)); }
  template <typename... A>
  void LogErrorf(std::string_view format, const A&... args) { LogError(Format(format, args...)); }

  // Lines that would repeat at every job (a missing file, a check that is
  // off): written only the first time their key is logged since the daily
  // file was opened, and to the file only when no run of the same day
  // wrote the same line into it already: once a day in the daily file,
  // however many runs there are, and once per run on standard output. The
  // key names the fact, message tells it.
  void LogInfoOnce(std::string_view key, std::string_view message);
  void LogWarningOnce(std::string_view key, std::string_view message);
  // Writes an Error line (not counted) and ends the process with status 1.
  template <typename... A>
  [[noreturn]] void LogFatalf(std::string_view format, const A&... args) { LogFatal(Format(format, args...)); }

  // Console messages: the text and a line feed on standard output. Fatal
  // and the fatal log lines end the process at once with status 1, holding
  // the mutex so that no other line follows theirs; nothing else runs.
  void Print(std::string_view message);
  template <typename... A>
  void Printf(std::string_view format, const A&... args) { Print(Format(format, args...)); }
  [[noreturn]] void Fatal(std::string_view message);
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) { Fatal(Format(format, args...)); }

  void LogWarning(std::string_view message);
  [[noreturn]] void LogFatal(std::string_view message);

  // Number of error lines written in this run.
  int64_t TotalError();
  // Closes the open daily file; the next line opens it again.
  void Close();
  // Removes the log files of the logs folder in name order, today's
  // included; stops at the first removal that fails and returns its error.
  // Fails without changing anything when the folder cannot be listed. The
  // next line opens a new daily file.
  Status Clear();

 private:
  struct State;
  friend struct LoggerOps;
  State* state_;
};

// The process-wide logger; console-only until start-up installs the file.
extern Logger logger;

}  // namespace qor
