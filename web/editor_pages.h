// The pages that change the configuration: settings, keys, the mailbox
// editor and the two folder editors, each a page function as
// web/page_framework.h describes.
//
// Saving is all or nothing: a page reads every field of its form into a
// copy of the record it edits and checks them all, reporting each refused
// field in field order; only when no field was refused does it write the
// copy into the live record (and re-key, add or remove it) and save
// "config.json". A refused save leaves the running configuration and the
// file as they were, and the page shows the form as it was sent (in a copy
// of the record), so that one refused field costs the user nothing else;
// stored passwords still reach it only as their page token.
//
// The editors' "Filter..." records name the record the form edits: after a
// save, the record as it is now stored; after a delete, none, and the page
// shows the form of a new record. A save or delete that took effect asks for
// the redirect to the plain page of that record; a refused one shows the
// form as sent. Each editor carries the revision of the record it shows
// ("Revision"), and a save whose form carries another revision than the
// stored record's is refused: the form was shown before another save.
//
// The functions read and change appConfig and its records, so they take the
// locks of core/config.h; they may run on several request threads at once.
#pragma once

#include <optional>
#include <string>

#include "core/config.h"
#include "web/page_framework.h"

namespace qor::web {

// "/config": the general settings; "op" "save" on POST.
Page ConfigPage(const Request& request);

// "/keys": the key files of the keys folder; "op" "create" on POST,
// "download" on GET or POST. A download answers the request itself and
// returns nothing; every other path returns the page.
std::optional<Page> KeysPage(const Request& request, Response& response);

// "/mailboxconfig": one mailbox; "op" "save" or "delete" on POST.
Page MailboxConfigPage(const Request& request);

// "/mailboxconfigsendfolder" and "/mailboxconfigreceivefolder": one send
// or receive folder of a mailbox; "op" "save" or "delete" on POST.
Page SendFolderConfigPage(const Request& request);
Page ReceiveFolderConfigPage(const Request& request);

// The revisions (web/page_framework.h) of what the editors show: the fields
// that each form edits. The settings' revision leaves the transfer sequence
// out, which every job moves on.
std::string SettingsRevision(const ConfigData& settings);
std::string MailboxRevision(const MailboxData& mailbox);
std::string FolderRevision(const SenderFolder& folder);
std::string FolderRevision(const ReceiveFolder& folder);

// Saves appConfig to configPath; a failure adds the save's own error text
// to "Errors". True when saved.
bool SaveAndReport(Messages& messages);

}  // namespace qor::web
