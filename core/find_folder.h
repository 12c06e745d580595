// Finding a mailbox's send or receive folder by the pair that identifies
// it: its Local and Remote exactly as stored.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/paths.h"

namespace qor {

// The position of the first folder of list (a mailbox's SendFolders or
// ReceiveFolders), in stored order, whose Local equals local and whose
// Remote equals remote (exact, case-sensitive); list.end() when none. The
// caller holds the records lock that guards list.
template <typename List>
auto FindFolder(List& list, const std::string& local, const std::string& remote) {
  return std::find_if(list.begin(), list.end(),
                      [&](const auto& f) { return f->Local == local && f->Remote == remote; });
}

// Whether two local-and-remote pairs name the same two folders, however
// they are written: the local folders compared with "$Path" expanded, both
// sides cleaned ("$Path/out" and the application folder's "out", "/in" and
// "/in/" are the same folder). A file listed by two such folders would be
// transferred twice.
inline bool SameFolderPair(std::string_view local, std::string_view remote, std::string_view other_local,
                           std::string_view other_remote) {
  return Clean(remote) == Clean(other_remote) && Clean(ExpandPath(local)) == Clean(ExpandPath(other_local));
}

// The position of the first folder of list, other than except (may be
// null), that names the same two folders as local and remote
// (SameFolderPair); list.end() when none. The caller holds the records lock
// that guards list.
template <typename List, typename Folder>
auto FindSameFolderPair(List& list, const std::string& local, const std::string& remote, const Folder* except) {
  return std::find_if(list.begin(), list.end(), [&](const auto& f) {
    return f.get() != except && SameFolderPair(f->Local, f->Remote, local, remote);
  });
}

}  // namespace qor
