#include "core/app.h"

#include <unistd.h>

#include "core/build_info.h"
#include "core/file_system.h"
#include "core/paths.h"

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
    pos = hit + kPlaceholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::optional<FileOwner> ApplicationFolderOwner() {
  if (appPath.empty()) return std::nullopt;
  Result<struct stat> st = Files().Stat(appPath, FinalLink::kFollow, "");
  if (!st.ok()) return std::nullopt;
  return FileOwner{st->st_uid, st->st_gid};
}

void GiveToApplicationOwner(int fd, const std::string& path) {
  if (::geteuid() != 0 || appPath.empty() || !IsAbs(path)) return;
  const std::string folder = Clean(appPath);
  if (folder != "/" && !Clean(path).starts_with(folder + "/")) return;
  std::optional<FileOwner> owner = ApplicationFolderOwner();
  if (!owner || owner->uid == 0) return;
  FileSystem& fs = Files();
  Result<struct stat> st = fs.StatOpen(fd, "");
  if (!st.ok() || st->st_uid != 0) return;
  (void)fs.ChangeOwner(fd, owner->uid, owner->gid, "");
}

}  // namespace qor
