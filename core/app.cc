/*
 * Process-wide program facts, with the client name and "$Path" expansion built from them.
 * ExpandPath reads appPath on every call, so it gives the application folder only after start-up
 * has set appPath.
 */
#include "core/app.h"

#include "core/build_info.h"

namespace qor {

ApplicationInfo appInfo{std::string(kProgramVersion) + "-" + kBuildArch, ""};
std::string appPath;
std::string configPath;
std::string hostName = "localhost";

std::string ClientName() { return "qor-" + appInfo.Version + "-" + kBuildOS; }

std::string ExpandPath(std::string_view text) {
  static constexpr std::string_view kPlaceholder = "$Path";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += appPath;
    // Scanning goes on in text after the placeholder, never in the inserted folder, so an appPath
    // that contains "$Path" is not expanded again.
    pos = hit + kPlaceholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qor
