// Checks of the values that users give the configuration, each rule in one
// place for the commands, the configurator's pages and the runs that use
// the values. The bounds of the numeric settings are in core/config.h.
//
// Each check returns OK or an error whose message is the reason in
// English, written to follow a colon ("the name holds ..."); the pages
// show their own catalogue text instead.
#pragma once

#include <string_view>

#include "core/status.h"

namespace qor {

// A mailbox name as stored (see MailboxName in core/config.h): not empty, at
// most kMaxMailboxNameLength characters of UTF-8 text, without ";" (which
// separates the names that "start -mailbox" takes) and without control
// characters.
Status CheckMailboxName(std::string_view name);

// A mailbox's login user: not empty, at most kMaxUserLength characters of
// UTF-8 text, without control characters.
Status CheckUserName(std::string_view user);

// A local folder as configured: once "$Path" is expanded, no element of it
// longer than the system takes for a name (NAME_MAX bytes) and the whole no
// longer than it takes for a path (PATH_MAX bytes with the final NUL).
Status CheckFolderNameLength(std::string_view folder);

// A file-name pattern of a send or receive folder: a regular expression in
// RE2 syntax that compiles.
Status CheckPattern(std::string_view pattern);

// The line-end conversions a receive folder may name, lower-cased:
// "windows", "linux", or "" for none.
bool IsEndLine(std::string_view value);

}  // namespace qor
