// The mailbox records: `SenderFolder`, `ReceiveFolder`, `MailboxData` and
// `Mailbox`, the mailbox table, and the `CustomDate` stamps they carry.
// The configuration (core/config.h, which includes this header) holds the
// table; its header comment describes who owns the records, the records
// lock that guards their fields and the lock order. The operations are in
// mailbox.cc; CustomDate's text form is read and written with the rest of
// "config.json" (config.cc).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/timeutil.h"

namespace qor {

// A point in time together with the zone it is shown in ("config.json"
// writes it as "02/01/2006 15:04:05", day first, without a zone). A
// run's stamp is CustomDate{Now()}.
struct CustomDate {
  Time Value;

  // The wall clock of Value in its own zone, "02/01/2006 15:04:05".
  std::string Text() const;
  // Reads the text form: leading and trailing double quotes are stripped and
  // the rest parsed with the layout above. The result keeps the parsed wall
  // clock in a fixed zone that has the name and offset of the local zone at
  // the moment of reading. On error *this is unchanged.
  Status UnmarshalJSON(std::string_view text);
};

// A local folder whose files are uploaded to a remote folder. Fields in the
// order of their "config.json" keys. Guarded by the records lock.
struct SenderFolder {
  std::string Alias;             // "alias"
  std::string Local;             // "local"; may hold "$Path"
  std::string Remote;            // "remote"
  std::string Backup;            // "backup"; empty for none
  int64_t RemoveBackupAfter = 0; // "remove_backup_files_after" (days; 0 keeps all)
  bool Disabled = false;         // "disabled"
  bool DisabledListing = false;  // "disabled_listing"
  std::string RunAsync;          // "run_async_after_transfer"
  std::string RunSync;           // "run_sync_after_transfer"
  std::vector<std::string> Regex;  // "regex"

  // The display name: Alias when it holds anything but white space,
  // otherwise the last "/"-separated element of Local (stored into Alias).
  // Takes the records lock.
  std::string ParseAlias();
};

// A remote folder whose files are downloaded into a local folder. Guarded by
// the records lock.
struct ReceiveFolder {
  std::string Alias;             // "alias"
  std::string Local;             // "local"; may hold "$Path"
  std::string Remote;            // "remote"
  std::string EndLine;           // "endline": "", "binary", "windows", "linux" (any case)
  bool RemoveAfterCopy = false;  // "remove_after_copy"
  bool Disabled = false;         // "disabled"
  bool DisabledListing = false;  // "disabled_listing"
  std::string RunAsync;          // "run_async_after_transfer"
  std::string RunSync;           // "run_sync_after_transfer"
  std::vector<std::string> Regex;  // "regex"

  // As SenderFolder::ParseAlias.
  std::string ParseAlias();
  // Line-end conversion of downloads; EndLine compared without regard to
  // letter case and without trimming. Each takes the records lock.
  bool IsEndLineBinary() const;   // "" or "binary"
  bool IsEndLineWindows() const;  // "windows"
  bool IsEndLineLinux() const;    // "linux"
};

// The stored fields of a mailbox, in the order of their "config.json" keys.
// Guarded by the records lock.
struct MailboxData {
  std::string Name;  // the table key; never written to or read from the file
  std::string Address;                   // "address"
  int64_t Port = 0;                      // "port"
  std::string User;                      // "user"
  std::string Password;                  // "password" (EncryptedText)
  bool ValidateHostKey = false;          // "validate_host_key"
  bool PasswordAuthentication = false;   // "password_authentication"
  bool PublicKeyAuthentication = false;  // "publickey_authentication"
  bool Disabled = false;                 // "disabled"
  bool ConnectionByProxy = false;        // "connection_by_proxy"
  int64_t ConnectionInterval = 0;        // "connection_interval" (minutes)
  int64_t Sessions = 0;                  // "sessions"
  std::string Protocol;                  // "protocol"
  std::optional<CustomDate> LastConnection;  // "last_connection"; absent until the first run
  std::vector<std::shared_ptr<SenderFolder>> SendFolders;      // "send_folders"
  std::vector<std::shared_ptr<ReceiveFolder>> ReceiveFolders;  // "receive_folders"
};

// One SFTP account. Not copyable (it holds its session-slot mutex); Clone
// makes an independent copy of the stored fields.
struct Mailbox : MailboxData {
  Mailbox() = default;
  explicit Mailbox(MailboxData data) : MailboxData(std::move(data)) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  std::mutex mu;  // guards sessionsInUse
  std::condition_variable sessionFreed;  // signalled (under mu) by ReleaseSession
  // Serialises the provisioning runs of this mailbox, which check for known
  // folders, add new ones and save; session slots never wait for it.
  std::mutex provisioningMu;
  // Set when UpdateMailbox or DeleteMailbox takes the record out of the
  // table; managers and the service loop then drop its jobs. Never cleared.
  std::atomic<bool> deleted{false};
  int64_t sessionsInUse = 0;  // guarded by mu

  // A new record with the same stored fields and copies of the folder
  // records (not shared with this one); not deleted, no slot in use.
  // Takes the records lock.
  std::shared_ptr<Mailbox> Clone() const;

  // False when Disabled; otherwise true when at least one send or receive
  // folder is not Disabled. Takes the records lock.
  bool IsAbleForExecution() const;
  // True when LastConnection is absent or LastConnection plus
  // ConnectionInterval minutes lies strictly before now (the sum saturates
  // instead of wrapping). Takes the records lock.
  // The first form reads the process clock (Now()).
  bool IsReadyForExecution() const;
  bool IsReadyForExecution(const Time& now) const;

  // Takes one of the Sessions session slots (at least one), waiting, one
  // poll per second, while none is free. mu is never held while sleeping.
  void LockSession();
  // Gives back one slot taken by LockSession.
  void ReleaseSession();
};

using MailboxTable = std::map<std::string, std::shared_ptr<Mailbox>>;

}  // namespace qor
