// The batch file of `start -batch`: explicit transfers, one per line,
// grouped by mailbox so that each mailbox runs them as one manual job.
//
// Line format (LF ends a line, a CR before it is dropped, the last line may
// lack its LF; a UTF-8 byte-order mark before the first line is skipped;
// lines count from 1, blank and comment lines included):
//
//   <mailbox> <operation> <source> <target> [<backup folder>]
//
// Fields are split by Tokens (transfer/commands.h): blanks and tabs separate
// them, quotes group text with blanks, '' is an empty field. A line that is
// empty or starts with "#" once trimmed is skipped. The operation is "put",
// "putdelete", "get" or "getdelete" in any letter case. For uploads the
// source is the local file and the target the remote file; for downloads the
// other way round. The backup folder counts for uploads only. "$Path" is
// expanded on the local side and in the backup folder, never on the remote
// side. Fields after the fifth are ignored.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "transfer/transfer.h"

namespace qor {

// The longest line the reader accepts, its line end included. A longer
// line refuses the whole file.
inline constexpr size_t kMaxBatchLine = 65536;

// The transfers of one mailbox, in file order.
struct BatchEntry {
  std::shared_ptr<Mailbox> mailbox;
  std::vector<std::shared_ptr<Transfer>> transfers;
};

// One entry per mailbox named in the file, in the order of each mailbox's
// first line.
using BatchTable = std::vector<BatchEntry>;

// Reads the batch file at path (taken as given: no "$Path" expansion) and
// looks its mailboxes up in config (exact names). The transfers carry
// Mailbox, Local, Remote, Backup and Mode; everything else keeps its zero
// value. The first problem refuses the whole file: no table, and one of
//   "unable to load batch file {<path>}. Error: <open error>"
//   "unable to load batch file {<path>}. Error: line <n>: <read error>"
//   "unable to load batch file {<path>}. Error: line <n> is longer than 65536 bytes"
//   "line <n>: invalid parameters, expected 4 found <count>"
//   "line <n>: mailbox {<name>} not found"
//   "line <n>: invalid operation {<operation>}"
//   "line <n>: source file name not provided"   (the local-side field is empty)
//   "line <n>: remote file name not provided"   (the remote-side field is empty)
// The line checks run in that order; a name and an operation show their
// invisible characters escaped (VisibleText in core/unicode.h). A file or
// folder name that holds a NUL byte counts as not provided (a backup folder
// as the source's).
Result<BatchTable> LoadBatch(const std::string& path, Config& config);
// The same against appConfig.
Result<BatchTable> LoadBatch(const std::string& path);

}  // namespace qor
