// The process-wide log. Log lines (Info, Warning, Error) go to the daily file
// "log.YYYYMMDD.txt" in the logs folder and are echoed to standard output;
// console messages go to standard output only. Every operation takes the
// logger's mutex, which is a leaf: no other lock is taken while it is held.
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
  // folder with "$Path" already expanded, keep_days the retention (0 or less
  // keeps every file). Called once by start-up.
  void Install(const std::string& folder, int64_t keep_days);

  void LogInfo(std::string_view message);
  void LogError(std::string_view message);  // counts toward the exit status
  template <typename... A>
  void LogInfof(std::string_view format, const A&... args) { LogInfo(Format(format, args...)); }
  template <typename... A>
  void LogWarningf(std::string_view format, const A&... args) { LogWarning(Format(format, args...)); }
  template <typename... A>
  void LogErrorf(std::string_view format, const A&... args) { LogError(Format(format, args...)); }
  // Writes an Error line (not counted) and ends the process with status 1.
  template <typename... A>
  [[noreturn]] void LogFatalf(std::string_view format, const A&... args) { LogFatal(Format(format, args...)); }

  // Console messages: the text and a line feed on standard output.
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
  // Removes the log files of the logs folder; the next line opens a new
  // daily file.
  Status Clear();

 private:
  struct State;
  State* state_;
};

// The process-wide logger; console-only until start-up installs the file.
extern Logger logger;

}  // namespace qor
