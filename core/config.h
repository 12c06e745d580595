// The configuration model: the process-wide `Config` with its settings, the
// transfer sequence and the mailbox table, and the persistence of it and of
// the `Mailbox`, `SenderFolder` and `ReceiveFolder` records (core/mailbox.h)
// in "config.json".
//
// Ownership: appConfig owns the mailbox table, the table owns its Mailbox
// records and each mailbox owns its folder records, all through shared_ptr:
// jobs, transfers and pages keep references to the same records, so a
// mailbox taken out of the table stays alive (marked `deleted`) while
// anything still refers to it.
//
// Locks. Threads read and change settings, mailbox and folder fields in
// place, so every access to a record field goes through the process-wide
// records lock:
//
//   { auto l = ReadRecords();  host = mb->Address; }          // copy out
//   { auto l = WriteRecords(); mb->Address = host; }          // copy in
//
// The records lock is held only to copy values in or out: never across
// I/O, a sleep, a queue wait, a logger call or a call to any method declared
// in this file (the methods take what they need themselves, and the lock is
// not recursive).
//
// Lock order; a thread that holds several locks takes them in this order
// and never the other way round:
//   Mailbox::provisioningMu  ->  Config::mu  ->  Job mu  ->  Transfer mu
//   TransferList mu  ->  Transfer mu
//   Mailbox::mu  ->  records lock (nothing else is taken under Mailbox::mu)
//   the Logger and Counter mutexes are leaves;
//   the records lock (ReadRecords / WriteRecords) comes last of all: nothing
//   else, not even the logger, is taken while it is held.
//
// What each lock guards:
//   Config::mu               the mailbox table (Mailboxes) and
//                            TransferSequence, and the whole of a save;
//   Mailbox::mu              sessionsInUse; held only to take or give back
//                            a session slot, never across I/O;
//   Mailbox::provisioningMu  one provisioning run of the mailbox at a time
//                            (portal/provisioning.h), from its check for
//                            known folders to the end of its save;
//   records lock             every other field of Config, Mailbox,
//                            SenderFolder, ReceiveFolder (the folder lists
//                            included); `deleted` is atomic and needs no lock.
//
// Fields. Each record's stored fields are described once, in its field table
// below (ConfigFields and the others): decoding and encoding "config.json"
// and the configurator's templates (web/model_records.cc) all follow the
// tables.
// A new field is its member here and its row in the table (config.cc); a
// setting that users edit is also read in one place by the settings page
// (ReadSettings, web/config_page.cc) and by the config command
// (processConfig, cli/config_commands.cc).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/mailbox.h"
#include "core/status.h"
#include "core/timeutil.h"

namespace qor {

// The records lock; see the header comment. Both are leaves.
std::shared_lock<std::shared_mutex> ReadRecords();
std::unique_lock<std::shared_mutex> WriteRecords();

// The stored fields of the configuration, in the order of their
// "config.json" keys. TransferSequence and Mailboxes are guarded by
// Config::mu, the others by the records lock.
struct ConfigData {
  std::string Version;              // "version": client name of the last save
  bool FirstExecution = false;      // "first_execution"
  int64_t TransferSequence = 0;     // "transfer_sequence" (Config::mu)
  std::string PrivateKey;           // "private_key"; may hold "$Path"
  std::string PrivateKeyPassword;   // "private_key_password" (EncryptedText)
  std::string AuthorizedKeys;       // "authorized_keys"; may hold "$Path"
  std::string LogsFolder;           // "logs_folder"; may hold "$Path"
  std::string TemporaryFolder;      // "temporary_folder"; may hold "$Path"
  std::string KeysFolder;           // "keys_folder"; may hold "$Path"
  int64_t RemoveLogsAfter = 0;      // "remove_logs_after" (days)
  int64_t Managers = 0;             // "managers"
  int64_t TransferAgents = 0;       // "transfer_agents"
  int64_t TransferRecords = 0;      // "transfer_records"
  int64_t DeepFolderList = 0;       // "deep_folder_list"
  std::string HTTPConfigAddress;    // "http_config_address"
  int64_t HTTPConfigPort = 0;       // "http_config_port"
  bool DisableAutoupdate = false;   // "disable_autoupdate"
  std::optional<CustomDate> LastUpdateCheck;  // "last_update_check"
  std::string ProxyAddress;         // "proxy_address"
  int64_t ProxyPort = 0;            // "proxy_port"
  bool ProxyTLSEnabled = false;     // "proxy_tls_enabled"
  std::string ProxyType;            // "proxy_type"
  std::string ProxyUser;            // "proxy_user"
  std::string ProxyPassword;        // "proxy_password" (EncryptedText)
  std::string Language;             // "language"
  // "mailboxes", keyed by exact mailbox name (Config::mu). Absent only in a
  // freshly loaded record; start-up puts an empty table in place.
  std::optional<MailboxTable> Mailboxes;
};

// The configuration. Copying its ConfigData part shares the mailbox
// records (use Mailbox::Clone for independent copies). Inside Config the
// record type is spelled qor::Mailbox: the member function Mailbox(name)
// hides it there.
struct Config : ConfigData {
  Config() = default;
  explicit Config(ConfigData data) : ConfigData(std::move(data)) {}
  // Moving takes the stored fields, never the mutex. Only for records that
  // no other thread uses yet (start-up moves the loaded record into
  // appConfig before any thread starts).
  Config(Config&& other) noexcept : ConfigData(std::move(other)) {}
  Config& operator=(Config&& other) noexcept {
    ConfigData::operator=(std::move(other));
    return *this;
  }

  // Guards TransferSequence, Mailboxes and the whole of Save. Mutable so
  // that readers of a const record (Snapshot, the templates) can take it.
  mutable std::mutex mu;

  // Writes the record to path: Version becomes ClientName(), the record is
  // encoded whole and written to a temporary file in the same folder, which
  // is flushed to disk and renamed over path (created with mode 0600: it
  // holds the passwords). A failed save leaves the old file as it was; when
  // the temporary file cannot be created Version is unchanged too. Refused,
  // with nothing written, unless this process holds the lock of the folder
  // that holds path (core/app_lock.h).
  Status Save(const std::string& path);

  // The next transfer sequence number: the previous one plus 1. Refused,
  // with the sequence left as it was, once it has reached
  // kMaxTransferSequence: numbers never wrap. Not saved here.
  Result<int64_t> AddSequence();
  // AddSequence, then Save(path): the number is on the disk before anyone
  // uses it, so that no later run hands it out again however this one
  // ends. A failed save returns its error, and the number must not be used.
  Result<int64_t> AddSequenceDurably(const std::string& path);

  // The mailbox table. Names are compared exactly. Errors: "mailbox already
  // exist" (AlreadyExists), "mailbox not found"; on an error nothing
  // changes. None of these saves the file. An absent table counts as empty
  // (AddMailbox creates it).
  Status AddMailbox(std::shared_ptr<qor::Mailbox> mb);
  // Replaces the record stored under name by mb, stored under mb->Name. The
  // old record is marked deleted unless it is mb itself.
  Status UpdateMailbox(const std::string& name, std::shared_ptr<qor::Mailbox> mb);
  Status DeleteMailbox(const std::string& name);
  // The record stored under name exactly; see MailboxName for names typed
  // on the command line.
  Result<std::shared_ptr<qor::Mailbox>> Mailbox(const std::string& name);

  // True when ProxyAddress is not empty and ProxyPort is above 0. Takes the
  // records lock.
  bool IsProxyEnabled() const;
};

// The process-wide configuration, filled by start-up from LoadConfig.
extern Config appConfig;

// Copies of a record's stored fields, taken under the locks that guard them,
// for code that reads several fields at once and then works without a lock
// (a form read over the stored values, a record shown after a refused
// save). The copies share the folder records, and a Config's copy shares
// the mailbox records. Snapshot(Config) takes Config::mu, then the records
// lock; the caller holds neither.
SenderFolder Snapshot(const SenderFolder& folder);
ReceiveFolder Snapshot(const ReceiveFolder& folder);
MailboxData Snapshot(const Mailbox& mailbox);
ConfigData Snapshot(const Config& config);

// ---------------------------------------------------------------------------
// The field tables: one row for each stored field of a record, in the order
// of its "config.json" keys.

// The lock that guards a field, and how pages may show it.
enum class FieldAccess {
  kRecords,      // the records lock
  kSecret,       // the records lock; a stored (encrypted) password, which a
                 // page shows only as its token, never as stored
  kConfigMutex,  // Config::mu
};

// A member of record R, of one of the types that stored fields have.
template <typename R>
using FieldMember = std::variant<std::string R::*, int64_t R::*, bool R::*, std::optional<CustomDate> R::*,
                                 std::vector<std::string> R::*, std::vector<std::shared_ptr<SenderFolder>> R::*,
                                 std::vector<std::shared_ptr<ReceiveFolder>> R::*,
                                 std::optional<MailboxTable> R::*>;

template <typename R>
struct RecordField {
  std::string_view key;   // the "config.json" key; empty for a field the file does not hold
  std::string_view name;  // the member's name, by which templates read it
  FieldMember<R> member;
  FieldAccess access = FieldAccess::kRecords;
};

const std::vector<RecordField<SenderFolder>>& SenderFolderFields();
const std::vector<RecordField<ReceiveFolder>>& ReceiveFolderFields();
const std::vector<RecordField<MailboxData>>& MailboxFields();
const std::vector<RecordField<ConfigData>>& ConfigFields();

// Upper bounds of the settings that size the process: the settings page
// and the configuration commands refuse larger values, and start-up lowers
// a larger value read from "config.json" to its bound (ClampToLimits), so
// that such a file still starts and can be repaired. At the bounds the
// program keeps well within a machine of 8 cores and 24 GiB: 256 manager
// threads, 256 agents whose downloads hold at most 512 KiB of buffers each
// (128 MiB at most), 64 sessions of one mailbox and a history of 100000
// transfers (a few hundred MiB). A test run logs the remote tree down to at
// most 100 levels. A mailbox runs at least once a year: a longer interval
// is a typing slip that would lock the mailbox out for good.
inline constexpr int64_t kMaxManagers = 256;           // "managers"
inline constexpr int64_t kMaxTransferAgents = 256;     // "transfer_agents"
inline constexpr int64_t kMaxTransferRecords = 100000; // "transfer_records"
inline constexpr int64_t kMaxSessions = 64;            // a mailbox's "sessions"
inline constexpr int64_t kMaxDeepFolderList = 100;     // "deep_folder_list"
inline constexpr int64_t kMaxConnectionInterval = 525600;  // a mailbox's "connection_interval": a year in minutes
// The transfer sequence numbers every job; it counts up from 0 and stops
// here, far below the largest 64-bit number, so that it never wraps
// (numbers would repeat) and stays exact for any JSON reader. At one job a
// millisecond it lasts more than 30000 years.
inline constexpr int64_t kMaxTransferSequence = 999999999999999;  // "transfer_sequence"
// Names that users type: a mailbox name (which "start -mailbox" lists
// separated by ";") and a mailbox's login user, in characters.
inline constexpr int64_t kMaxMailboxNameLength = 64;
inline constexpr int64_t kMaxUserLength = 255;

// Lower bounds of the same settings, kept the same way by the settings page,
// the commands and start-up's repair.
inline constexpr int64_t kMinManagers = 1;
inline constexpr int64_t kMinTransferAgents = 1;
inline constexpr int64_t kMinTransferRecords = 10;
inline constexpr int64_t kMinSessions = 1;
inline constexpr int64_t kMinConnectionInterval = 1;
inline constexpr int64_t kMinTransferSequence = 0;

// New send and receive folders that provisioning adds to one mailbox from
// one reply (the portal's or a listing); the others are left out with a
// warning and come with the next look for new folders.
inline constexpr int64_t kMaxNewFolders = 256;

// Port rules. A port to connect to or to listen on is kMinPort to kMaxPort:
// the mailbox and configurator ports that the commands and pages take, and
// the port the configurator listens on (the default port when the setting
// is outside them). The proxy port may also be kUnsetPort, which leaves the
// proxy off, and a record holds kUnsetPort when no port is set.
inline constexpr int64_t kMinPort = 1;
inline constexpr int64_t kMaxPort = 65535;
inline constexpr int64_t kUnsetPort = 0;
inline constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

// The defaults of the settings that a new configuration starts with
// (DefaultConfig) and that start-up's repair and the settings page put back
// where they are left empty or out of range.
inline constexpr char kDefaultLogsFolder[] = "$Path/Logs";
inline constexpr char kDefaultTemporaryFolder[] = "$Path/Temp";
inline constexpr char kDefaultKeysFolder[] = "$Path/Keys";
inline constexpr char kDefaultHTTPConfigAddress[] = "localhost";
inline constexpr int64_t kDefaultHTTPConfigPort = 9010;
inline constexpr int64_t kDefaultTransferRecords = 1000;

// A mailbox name as typed on the command line or a page, the same whether
// a mailbox is made or looked up with it: without the blanks and invisible
// characters around it (ASCII white space, no-break and other Unicode
// blanks, zero-width characters, the byte-order mark), so that a name typed
// with blanks (" Pad ", "Pad\u00A0") makes and finds "Pad".
std::string MailboxName(std::string_view typed);

// Lowers every setting above its bound to the bound, and raises a negative
// transfer sequence to 0; in memory only, like the other start-up repairs.
// Returns one warning text per value changed, for the caller to log. Takes
// config.mu and the records lock itself.
std::vector<std::string> ClampToLimits(Config& config);

// The configuration used when "config.json" does not exist: first execution
// set, the standard folders under "$Path", no mailbox table.
Config DefaultConfig();

// What a new mailbox starts with wherever one is made (the configurator's
// form, the first run, the "mailbox" command): port 22, a connection every
// 10 minutes, 4 sessions, password and public-key authentication; every
// other field empty. Name, address, account and protocol are the
// creator's to set.
MailboxData NewMailboxData();

// Reads the configuration from path. A missing file gives DefaultConfig()
// and no error; any other open error, and every decoding error (empty file,
// broken JSON, a value of the wrong type, a number out of range, a date that
// does not parse) is returned and no record; every error names the file.
// Only the first JSON value of
// the file is read; keys match without regard to letter case; unknown keys
// are ignored; null leaves a field empty; null entries of "mailboxes" and of
// the folder lists are dropped.
Result<Config> LoadConfig(const std::string& path);

// The "config.json" text of config (two-space indent, empty values left
// out, final line feed). The caller holds config.mu (or owns the record
// alone); takes the records lock itself. Config::Save and the config
// command use it.
std::string EncodeConfig(const Config& config);

}  // namespace qor
