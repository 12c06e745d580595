// Process-wide facts about the running program: its version, the
// application folder and the paths derived from it. Set once by start-up on
// the main thread before any other thread starts; read-only afterwards.
#pragma once

#include <string>
#include <string_view>

namespace qor {

struct ApplicationInfo {
  // Program version followed by "-" and the build's architecture suffix,
  // for example "0.1.0-amd64".
  std::string Version;
  // Version that an update applied in this run; empty until then. Written
  // while other threads run, so it is read and written under the records
  // lock (ReadRecords / WriteRecords, core/config.h).
  std::string NewVersion;
};

extern ApplicationInfo appInfo;

// The application folder (absolute, cleaned); the value of "$Path".
extern std::string appPath;
// "config.json" inside appPath: the only file that Config::Save writes.
extern std::string configPath;
// The machine's host name; "localhost" when it cannot be read.
extern std::string hostName;

// "qor-<Version>-<os>", the name the client gives itself in "config.json",
// SSH version strings and the version command.
std::string ClientName();

// Replaces every occurrence of "$Path" (exact case) with appPath.
std::string ExpandPath(std::string_view text);

}  // namespace qor
