// Folders of a test mailbox: appended to the mailbox's lists under the
// records lock, as the editors and commands do.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"

namespace qor::testing {

inline std::shared_ptr<SenderFolder> AddSendFolder(Mailbox& mb, const std::string& local, const std::string& remote,
                                                   const std::string& backup = "") {
  auto f = std::make_shared<SenderFolder>();
  f->Local = local;
  f->Remote = remote;
  f->Backup = backup;
  auto records = WriteRecords();
  mb.SendFolders.push_back(f);
  return f;
}

inline std::shared_ptr<ReceiveFolder> AddReceiveFolder(Mailbox& mb, const std::string& local,
                                                       const std::string& remote) {
  auto f = std::make_shared<ReceiveFolder>();
  f->Local = local;
  f->Remote = remote;
  auto records = WriteRecords();
  mb.ReceiveFolders.push_back(f);
  return f;
}

}  // namespace qor::testing
