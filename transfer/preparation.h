// The two steps with which a manager prepares a mailbox before it opens the
// listing session: the folder check and the pruning of old backup files.
#pragma once

#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/status.h"

namespace qor {

// Checks every folder of mb, enabled or not: receive folders first, then
// send folders, each in list order. A folder without a local or remote
// folder is an error ("reception folder not provided", "server send folder
// not provided", "send folder not provided", "server reception folder not
// provided"); missing local and backup folders are created (with "$Path"
// expanded). A folder, or the temporary folder, that another account could
// redirect is refused (CheckFolderNotRedirectable in core/paths.h). The
// first error ends the check; folders created before it stay.
Status processMailboxConfiguration(const Mailbox& mb);

// Creates folder ("$Path" expanded) when missing, unless another account
// could redirect it to a place of its choosing (CheckFolderNotRedirectable):
// how every local folder of a mailbox is made.
Status PrepareFolder(const std::string& folder);

// Removes the files of each send folder's backup folder (one level; its
// sub-folders stay) whose status-change time, the moment the file entered
// the folder, lies strictly before now minus the folder's RemoveBackupAfter
// days; folders with RemoveBackupAfter 0 or less, or without a backup
// folder, are left alone. Reports through the log with the prefix
// "[seq] [mailbox] "; never fails the job.
void DeleteOldBackupFiles(int64_t seq, const Mailbox& mb);

}  // namespace qor
