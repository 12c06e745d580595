// Folder listing: the send lister (local folders), the receive lister
// (remote folders over the job's listing session), the file-name filter and
// the remote tree listing of test runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "transfer/session.h"

namespace qor {

// Tests name against patterns (RE2 syntax) in list order: a pattern matches
// when it matches anywhere in name (anchors in the pattern are honoured).
// The first matching pattern ends the search, so later patterns are not even
// compiled. A pattern that does not compile before a match is found gives
// the error "regex pattern: <pattern> is invalid. Error: <reason>". An empty
// list matches nothing.
Result<bool> MatchRegexList(std::string_view name, const std::vector<std::string>& patterns);

// True when a name sent by a server can safely name a file inside a local
// folder: not empty, not "." or "..", without "/" and without NUL.
bool IsPlainFileName(std::string_view name);

// Logs the remote folder tree of a test run: path is listed and
// summarised, then each of its folders, last listed first, down to depth
// levels (depth 1 lists only path; 0 lists nothing; a negative depth the
// whole tree). Errors are logged and skip that folder's sub-tree.
void ListSFTPDirRecursive(int64_t seq, const Mailbox& mb, Session& session, const std::string& path,
                          int64_t depth);

}  // namespace qor
