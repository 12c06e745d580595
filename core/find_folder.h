// Finding a mailbox's send or receive folder by the pair that identifies
// it: its Local and Remote exactly as stored.
#pragma once

#include <algorithm>
#include <string>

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

}  // namespace qor
