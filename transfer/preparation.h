// The two steps with which a manager prepares a mailbox before it opens the
// listing session: the folder check and the pruning of old backup files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "transfer/job.h"

namespace qor {

// The folders of a mailbox that preparation could not make ready, each
// with the reason: the job passes them by and runs the others.
class RefusedFolders {
 public:
  // folder is the SenderFolder or ReceiveFolder record itself.
  void Add(const void* folder, std::string reason) { refused_.emplace_back(folder, std::move(reason)); }
  bool Has(const void* folder) const;
  bool empty() const { return refused_.empty(); }
  // The reasons, in the order the folders were checked.
  std::vector<std::string> Reasons() const;

 private:
  std::vector<std::pair<const void*, std::string>> refused_;
};

// Checks every folder of mb, enabled or not: receive folders first, then
// send folders, each in list order. A folder without a local or remote
// folder is an error that ends the check ("reception folder not provided",
// "server send folder not provided", "send folder not provided", "server
// reception folder not provided"); folders made before it stay. Missing
// local and backup folders are made (CreateFolderIfNotExist: one level at a
// time, under the folder rule of core/safe_path.h). A folder whose local or
// backup folder the rule refuses, or that cannot be made, is added to
// refused with the error, and the check goes on with the next one; a
// temporary folder that the rule refuses, where received files are written
// first, refuses every receive folder.
Status processMailboxConfiguration(const Mailbox& mb, RefusedFolders& refused);

// For a job that carries its own transfers (a manual send, a batch), which
// uses no other folder of its mailbox: the folders that the transfer t
// uses, checked and made as a listing job's are. An upload's send folder
// (the folder of its file) must pass the folder rule; a download's local
// folder is made when missing (CreateFolderIfNotExist) and the temporary
// folder, where it is received first, must pass the rule. The backup folder
// of an upload is checked by the agent before it sends (CheckMoveFile in
// transfer/move_file.h). The error names the folder refused.
Status PrepareTransferFolders(const Transfer& t);

// Adds to refused each enabled folder that job lists (the send and receive
// folders of its mailbox, or its one receive folder) whose file-name
// patterns do not all compile, with the reason: such a folder fails alone,
// and the mailbox's other folders still run. Not for a job that carries
// its own transfers, which lists no folder.
void RefuseBadPatterns(const Job& job, RefusedFolders& refused);

// Logs each reason of refused as an error line and ends job with the first
// one and result 1, so that whoever waits for it learns that a folder did
// not run; the job goes on with its other folders.
void ReportRefusedFolders(Job& job, const RefusedFolders& refused);

// Removes the files of each send folder's backup folder (one level; its
// sub-folders stay) whose status-change time, the moment the file entered
// the folder, lies strictly before now minus the folder's RemoveBackupAfter
// days; folders with RemoveBackupAfter 0 or less, without a backup folder
// or in refused, are left alone, and so is a backup folder that the folder
// rule refuses (with a warning: a job that carries its own transfers has
// not checked the folders of its mailbox). Reports through the log with the
// prefix "[seq] [mailbox] "; never fails the job.
void DeleteOldBackupFiles(int64_t seq, const Mailbox& mb, const RefusedFolders& refused = {});

}  // namespace qor
