// The token file: while the configurator runs, "configurator.url" in the
// application folder holds the address with the access token, readable by
// qor's own account only, so that the user (or a script) finds the way in
// without the token passing through the log files.
#pragma once

#include <string>

namespace qor::web {

// The file's name in the application folder.
inline constexpr const char* kURLFileName = "configurator.url";

// The file's path: kURLFileName in appPath.
std::string TokenFilePath();

// Writes url and a line end to the file (mode 0600); a failure is logged
// as a warning, and the configurator runs on without the file.
void WriteTokenFile(const std::string& url);

// Removes the file, if there is one.
void RemoveTokenFile();

}  // namespace qor::web
