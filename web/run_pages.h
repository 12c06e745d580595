// The pages that run and watch transfers: the mailbox list with its
// operations ("Index"), the transfer history ("Transfers"), the logs folder
// ("Logs") and the manual send ("Send").
//
// Each is a page function as web/page_framework.h describes. The logs page
// may answer the request itself (a streamed log file), so it also gets the
// response.
#pragma once

#include <optional>
#include <string>

#include "web/page_framework.h"

namespace qor::web {

// The mailbox list: "search" filters the names; "op" runs one operation on
// one mailbox ("auto", "test", "receive", "importkey", "sendreceive") and
// asks for the redirect to the list, its messages shown beside the mailbox.
// The connection test waits until a manager hands its job back. A test or
// a send-and-receive run that the page queued for a mailbox and that has
// not ended is not queued again. Jobs go to jobQueue.
Page IndexPage(const Request& request);

// The transfer history, newest first, 500 records a page ("page", from 1;
// "part" = "rows" renders the table's rows only); "op" = "clear" empties it
// and asks for the redirect to the plain page.
Page TransfersPage(const Request& request);

// The logs folder's listing; "op" = "clear" removes the log files (and asks
// for the redirect), "op" = "show" with "id" streams that log file as UTF-8
// text, or for a log over 1 MiB returns the page of its last MiB; "op" =
// "download" streams the whole file as an attachment. When the file is
// streamed the response is set up (headers and stream) and nullopt is
// returned; a copy that fails part-way renders the page after the bytes
// already sent.
std::optional<Page> LogsPage(const Request& request, Response& response);

// The manual send page: browse the local folder of one send folder ("mid",
// "fid", "rfid", "dir", "op" = "in"/"up" with "folder") and queue one of its
// files ("op" = "send" with "id", which asks for the redirect to the folder
// shown). The folder shown, the folder entered and the file sent stay
// inside the send folder's local folder.
Page SendPage(const Request& request);

// The "Clear" buttons of the transfers and logs pages post "op" = "clear";
// a post that asks for anything else is answered 405 here and false
// returned.
bool IsClearPost(const Request& request, Response& response);

// The folder counts of a folder look-up as the page shows them, joined by
// the language's "and": "1 new upload folder and 2 new download folders";
// "" when both are 0.
std::string NewFoldersText(int64_t send, int64_t receive);

// name as the quoted file name of a "Content-Disposition" value: '"' and
// '\' escaped and every byte that is not printable ASCII replaced by '_'.
std::string QuotedFileName(const std::string& name);
// The "Content-Disposition" value for streaming the file name inline.
std::string InlineDisposition(const std::string& name);
// Opens path for reading when it is a regular file, without following a
// link (nor waiting on a pipe): the logs and keys pages serve only the
// files of their own folder. Otherwise -1 with *err set, ENOENT for a link
// or an entry that is not a regular file.
int OpenRegularFile(const std::string& path, int* err);

}  // namespace qor::web
