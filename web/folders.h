// Finding a mailbox's send or receive folder by the pair that identifies
// it on the pages: its Local and Remote exactly as stored.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/find_folder.h"

namespace qor::web {

// The first folder of mb's list (SendFolders or ReceiveFolders), in stored
// order, whose Local equals local and whose Remote equals remote (exact,
// case-sensitive); null when none. Takes the records lock.
template <typename Folder>
std::shared_ptr<Folder> FindFolder(const Mailbox& mb, std::vector<std::shared_ptr<Folder>> MailboxData::*list,
                                   const std::string& local, const std::string& remote) {
  auto records = ReadRecords();
  auto it = qor::FindFolder(mb.*list, local, remote);
  return it == (mb.*list).end() ? nullptr : *it;
}

}  // namespace qor::web
