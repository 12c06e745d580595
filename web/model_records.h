// The model records that pages hand to templates: Config, Mailbox,
// SenderFolder, ReceiveFolder, Transfer, TransferMode and TransferMessage,
// each with its public fields (for the first four, the rows of their field
// tables in core/config.h) and the read-only methods the templates call
// (Config.IsProxyEnabled, Mailbox.IsAbleForExecution, the folders'
// ParseAlias and line-end tests, Transfer.Rate, PercentageDone, the file
// and folder names, the line-end tests, TransferMode.String, IsUpload,
// IsDownload).
//
// Every member reads the live object at render time under the lock that
// guards it (the records lock, Config::mu for the mailbox table and the
// transfer sequence, the transfer's own mutex), so a page shows the values
// current when the template reads them. Stored passwords (Mailbox.Password,
// Config.PrivateKeyPassword, Config.ProxyPassword) are shown only as
// PasswordForPage of the stored text, never the encrypted text itself.
#pragma once

#include "tmpl/template.h"

namespace qor::web {

// Registers the member tables of the model records. Called once by the
// server before the first render; later calls do nothing.
void RegisterModelRecords();

}  // namespace qor::web
