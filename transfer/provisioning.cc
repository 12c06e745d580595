/*
 * Both provisioning calls ignore their arguments and return the same fixed error; the folder
 * result also carries two zeros.
 */
#include "transfer/provisioning.h"

namespace qor {

MailboxFoldersResult AutoConfigureMailboxFolders(const std::shared_ptr<Mailbox>&) {
  return {0, 0, Status::Error("provisioning is not part of this build yet")};
}

Status AutoImportSSHKey(const std::shared_ptr<Mailbox>&, std::string_view) {
  return Status::Error("provisioning is not part of this build yet");
}

}  // namespace qor
