// Provisioning through the bank's portal: finding a mailbox's remote
// folders and adding a send or receive folder for every new one whose name
// marks it as an upload or download folder, and importing a public key into
// the mailbox's account.
//
// A mailbox on one of the bank's hosts (IsBankHost, portal/servers.h) is
// asked about through the portal: an HTTPS POST to https://<Address>/qor
// with Basic authentication and one multipart field "data" holding an XML
// request. The portal's certificate and host name are verified against the
// system's trusted certificates (SSL_CERT_FILE and SSL_CERT_DIR honoured).
// Any other mailbox is listed over SFTP.
//
// Both operations run on the caller's thread, log nothing and may block for
// the request's time-out (portal/http_settings.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/status.h"

namespace qor {

// What AutoConfigureMailboxFolders did.
struct MailboxFoldersResult {
  int64_t newSend = 0;     // send folders added
  int64_t newReceive = 0;  // receive folders added
  // OK, or the first failure. A failure before any folder is added comes
  // with zero counts; a failed save comes with the counts of the folders
  // that were added (they stay in memory).
  Status status;
};

// Finds the remote folders of mb (portal or SFTP listing) and appends a
// SenderFolder or ReceiveFolder for each new upload or download folder,
// creating its local (and backup) folder; saves "config.json" (configPath)
// when anything was added. Holds mb->provisioningMu from the check for
// known folders to the end of the save, so that two runs on one mailbox
// never add the same folder twice; session slots do not wait for it. Errors
// before any change leave mb untouched:
//   the password's decryption error, the portal's errors (see
//   AutoImportSSHKey), the reply's decoding error,
//   the private key, authorized keys, session and listing errors.
MailboxFoldersResult AutoConfigureMailboxFolders(const std::shared_ptr<Mailbox>& mb);

// Hands publicKey (one authorized-key line) to the portal of mb's address
// for mb's account. Does not check that mb is on a bank host (callers do).
// Errors: the password's decryption error, "unable to create request.
// Error: invalid server address {%s}" (an address that is not a host name
// or IP address; nothing is sent),
// the transport error (a certificate that does not verify included),
// "invalid user or password" (401, 403; Unauthenticated), "the portal
// answered <status> <reason>" (any other status but 200; Refused, with
// "<status> <reason>" as its answer), "reply too large".
Status AutoImportSSHKey(const std::shared_ptr<Mailbox>& mb, std::string_view publicKey);

// Imports publicKey into the mailboxes of appConfig on a bank host, one
// import per distinct Address as stored (mailboxes that share an address
// get one), one after another, disabled mailboxes included. report is
// called with the address and the outcome of each import; a failure does
// not stop the others.
void ImportKeyIntoBankMailboxes(std::string_view publicKey,
                                const std::function<void(const std::string& address, const Status& result)>& report);

}  // namespace qor
