// Folder listing: the send lister (local folders), the receive lister
// (remote folders over the job's listing session), the file-name filter and
// the remote tree listing of test runs.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "transfer/job.h"
#include "ssh/session.h"

namespace qor {

// Tests name against patterns (RE2 syntax) in list order: a pattern matches
// when it matches anywhere in name (anchors in the pattern are honoured).
// The first matching pattern ends the search, so later patterns are not even
// compiled. A pattern that does not compile before a match is found gives
// the error "regex pattern: <pattern> is invalid. Error: <reason>". An empty
// list matches nothing.
Result<bool> MatchRegexList(std::string_view name, const std::vector<std::string>& patterns);

// True when link (lstat of a path) is a symbolic link whose owner is not
// the owner of target (stat of what it leads to). Such a link is never
// sent: whoever may write into a shared send folder could otherwise have
// the service account upload any file it can read, while a link made by the
// owner of its target gives nobody more than that owner already has.
bool IsForeignLink(const struct stat& link, const struct stat& target);

// Numbers the transfers that job carries ready-made (a manual send, a
// batch): ProcessID seq and TransferID 1, 2, 3 in list order, set with
// Transfer::SetNumber since the pages may already show them; a test job's
// transfers are marked Test. The manager calls it as soon as the job's
// process number is taken, so that a job that fails before its transfers
// are queued (a server that cannot be reached) still shows them under
// their real numbers.
void NumberGivenTransfers(Job& job, int64_t seq);

// The most entries that the listing of a remote tree takes, all its
// folders together.
inline constexpr int64_t kMaxTreeEntries = 100000;

// How long the listing of one remote folder, or the tree listing of a test
// run as a whole, may take, however steadily its server answers: a server
// that sends one entry now and then holds only its own mailbox, and only
// this long. Generous for the most entries a listing takes
// (ssh::kMaxFolderEntries, or kMaxTreeEntries) over a slow link: about
// 30 MB in some 1000 round trips. A listing cut by it fails with
// "the listing did not end within <N> s", and so does every later call on
// its session.
inline constexpr std::chrono::seconds kRemoteListingDeadline{1200};
// The deadline in use: kRemoteListingDeadline unless a test set another.
std::chrono::seconds RemoteListingDeadline();
void SetRemoteListingDeadline(std::chrono::seconds deadline);

// Logs the remote folder tree of a test run: path is listed and
// summarised, then each of its folders, last listed first, down to depth
// levels (depth 1 lists only path; 0 lists nothing; a negative depth the
// whole tree), but never more than kMaxDeepFolderList levels (a tree that
// goes deeper logs an error) nor, once kMaxTreeEntries entries are
// passed, any further folder (an error, too). Names longer than
// ssh::kMaxNameLength are skipped with a warning. Errors are logged and
// skip that folder's sub-tree. The walk keeps its own list of the folders
// still to list, so a deep tree costs no stack.
void ListSFTPDirRecursive(int64_t seq, const Mailbox& mb, Session& session, const std::string& path,
                          int64_t depth);

}  // namespace qor
