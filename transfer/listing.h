// Folder listing: the send lister (local folders), the receive lister
// (remote folders over the job's listing session), the file-name filter and
// the remote tree listing of test runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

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

}  // namespace qor
