// Process-wide facts about the running program: its version, the
// application folder and the paths derived from it. Set once by start-up on
// the main thread before any other thread starts; read-only afterwards.
#pragma once

#include <sys/types.h>

#include <optional>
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

// The account and group of a file or folder.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Who owns the application folder (what appPath leads to); nullopt when it
// cannot be looked at. That account controls "config.json", and with it
// everything this program does, so the folder rule trusts it as it trusts
// the account this process runs as.
std::optional<FileOwner> ApplicationFolderOwner();

// A run as root in the application folder of another account (a service
// account) leaves what it creates there to that account, so that the
// account's own runs can still read, lock and replace it. This gives the
// file or folder open as fd, found at the absolute path, to the owner of
// the application folder when this process runs as root, path lies inside
// the application folder, that folder is not root's and the file is still
// root's; in every other case it does nothing. The mode stays as it is.
// A failure (a file system without owners) is not reported: the file stays
// root's, and the account's own runs say why they cannot use it.
void GiveToApplicationOwner(int fd, const std::string& path);

}  // namespace qor
