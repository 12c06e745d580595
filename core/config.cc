/*
 * Encodes and decodes the configuration file and guards the records that several threads share.
 * Each record type has a field table of JSON keys and member pointers, and that one table drives
 * both writing (WriteRecord) and reading (ReadRecord), in the same key order. Record fields are
 * read and written under one process-wide reader-writer lock (ReadRecords/WriteRecords). Config's
 * own mutex mu guards the mailbox table and the transfer sequence. Where both locks are taken, mu
 * is taken first. Save writes only when this process holds the application folder lock, and it
 * writes a neighbouring file that then replaces the configuration.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "core/app.h"
#include "core/app_lock.h"
#include "core/ascii.h"
#include "core/durable_file.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/json_error.h"
#include "core/json_writer.h"
#include "core/unicode.h"

namespace qor {

namespace {

// A function-local static, so the mutex is built on first use (thread-safely) and can be locked
// even by code that runs during static initialisation.
std::shared_mutex& RecordsMutex() {
  static std::shared_mutex mu;
  return mu;
}

// ---------------------------------------------------------------------------
// Encoding. Each field is written by the type of its member; empty values
// are left out.

template <typename R>
void WriteRecord(JsonWriter& w, const R& record, const std::vector<RecordField<R>>& fields);

void WriteValue(JsonWriter& w, std::string_view key, const std::string& value) { w.StringMember(key, value); }
void WriteValue(JsonWriter& w, std::string_view key, int64_t value) { w.IntMember(key, value); }
void WriteValue(JsonWriter& w, std::string_view key, bool value) { w.BoolMember(key, value); }

// An absent date writes neither key nor value. A present one is written in kDateTimeLayout, the
// same layout that UnmarshalJSON parses back.
void WriteValue(JsonWriter& w, std::string_view key, const std::optional<CustomDate>& date) {
  if (!date) return;
  w.Key(key);
  w.String(date->Text());
}

// An empty list is left out rather than written as []; on reading, a missing key leaves the fresh
// record's list empty, so a round trip gives the same list.
void WriteValue(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

template <typename F>
void WriteFolders(JsonWriter& w, std::string_view key, const std::vector<std::shared_ptr<F>>& list,
                  const std::vector<RecordField<F>>& fields) {
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& f : list) {
    // A null folder pointer is written as JSON null, so the array keeps its length; ReadFolders
    // drops such entries on the next load.
    if (f) {
      WriteRecord(w, *f, fields);
    } else {
      w.Null();
    }
  }
  w.EndArray();
}

void WriteValue(JsonWriter& w, std::string_view key, const std::vector<std::shared_ptr<SenderFolder>>& list) {
  WriteFolders(w, key, list, SenderFolderFields());
}

void WriteValue(JsonWriter& w, std::string_view key, const std::vector<std::shared_ptr<ReceiveFolder>>& list) {
  WriteFolders(w, key, list, ReceiveFolderFields());
}

void WriteValue(JsonWriter& w, std::string_view key, const std::optional<MailboxTable>& table) {
  // An empty table is left out just like an absent one, so after a save and a load an empty table
  // comes back as nullopt.
  if (!table || table->empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [name, mb] : *table) {
    // The table key is the only place a mailbox's name is written: Name has an empty key in
    // MailboxFields, so WriteRecord skips it.
    w.Key(name);
    if (mb) {
      WriteRecord<MailboxData>(w, *mb, MailboxFields());
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

template <typename R>
void WriteRecord(JsonWriter& w, const R& record, const std::vector<RecordField<R>>& fields) {
  w.BeginObject();
  for (const RecordField<R>& f : fields) {
    // An empty key marks a field that is kept out of the file, such as a mailbox's Name.
    if (f.key.empty()) continue;
    // The visit selects the member-pointer alternative, and overload resolution on the member's
    // type selects a WriteValue above; a member type with no overload does not compile.
    std::visit([&](auto member) { WriteValue(w, f.key, record.*member); }, f.member);
  }
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Decoding. The file is parsed into an order-keeping document first, then
// each member is matched to a field: exactly, or else without regard to
// ASCII letter case. A null value leaves its field as it is (empty in the
// fresh record LoadConfig fills).

using Json = nlohmann::ordered_json;

// Names the JSON type for error messages; every number kind (signed, unsigned, float) falls to the
// default.
const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

// For example: json: cannot read "mailboxes.a.port": expected an integer, found a string.
Status TypeError(const std::string& where, const char* expected, const Json& v) {
  return Status::Error("json: cannot read \"" + where + "\": expected " + expected + ", found " +
                       TypeName(v));
}

template <typename R>
Status ReadRecord(const Json& v, const std::string& where, const std::vector<RecordField<R>>& fields, R& out);

Status ReadValue(const Json& v, const std::string& where, std::string& out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return TypeError(where, "a string", v);
  out = v.get<std::string>();
  return Status::OK();
}

Status ReadValue(const Json& v, const std::string& where, bool& out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_boolean()) return TypeError(where, "a boolean", v);
  out = v.get<bool>();
  return Status::OK();
}

Status ReadValue(const Json& v, const std::string& where, int64_t& out) {
  if (v.is_null()) return Status::OK();
  // Tested before is_number_integer, which is also true for unsigned values: the parser stores
  // non-negative integers as unsigned, and values above 2^63-1 are refused here instead of
  // wrapping to a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Status::Error("json: cannot read \"" + where + "\": " + v.dump() +
                           " is out of the range of a 64-bit integer");
    }
    out = static_cast<int64_t>(u);
    return Status::OK();
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return Status::OK();
  }
  if (v.is_number_float()) {
    // Fractions, exponents and integers too large for int64 all arrive here.
    return Status::Error("json: cannot read \"" + where + "\": " + v.dump() +
                         " is not a 64-bit integer");
  }
  return TypeError(where, "an integer", v);
}

Status ReadValue(const Json& v, const std::string& where, std::optional<CustomDate>& out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return TypeError(where, "a date string", v);
  CustomDate date;
  // A malformed date fails the whole load, and the message names the field's place in the file.
  if (Status s = date.UnmarshalJSON(v.get<std::string>()); !s.ok()) {
    return Status::Error("json: cannot read \"" + where + "\": " + s.message());
  }
  out = std::move(date);
  return Status::OK();
}

Status ReadValue(const Json& v, const std::string& where, std::vector<std::string>& out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_array()) return TypeError(where, "an array", v);
  // The list is built on the side and assigned only on success, so a failing element leaves out as
  // it was.
  std::vector<std::string> list;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string item;  // a null element stays an empty text
    if (Status s = ReadValue(v[i], where + "[" + std::to_string(i) + "]", item); !s.ok()) return s;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return Status::OK();
}

// A folder list; null entries are dropped.
template <typename F>
Status ReadFolders(const Json& v, const std::string& where, const std::vector<RecordField<F>>& fields,
                   std::vector<std::shared_ptr<F>>& out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_array()) return TypeError(where, "an array", v);
  std::vector<std::shared_ptr<F>> list;
  for (size_t i = 0; i < v.size(); ++i) {
    // Skipped nulls shift the later entries, but the place named in an error is still the index in
    // the file.
    if (v[i].is_null()) continue;
    auto folder = std::make_shared<F>();
    if (Status s = ReadRecord(v[i], where + "[" + std::to_string(i) + "]", fields, *folder); !s.ok()) {
      return s;
    }
    list.push_back(std::move(folder));
  }
  out = std::move(list);
  return Status::OK();
}

Status ReadValue(const Json& v, const std::string& where, std::vector<std::shared_ptr<SenderFolder>>& out) {
  return ReadFolders(v, where, SenderFolderFields(), out);
}

Status ReadValue(const Json& v, const std::string& where, std::vector<std::shared_ptr<ReceiveFolder>>& out) {
  return ReadFolders(v, where, ReceiveFolderFields(), out);
}

// The mailbox table; null entries are dropped. Entries are added to a table
// read before (a key given twice in different letter case).
Status ReadValue(const Json& v, const std::string& where, std::optional<MailboxTable>& out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(where, "an object", v);
  // A name that appears under both spellings of the key takes the mailbox read last.
  MailboxTable table = out ? *out : MailboxTable();
  for (const auto& [name, value] : v.items()) {
    if (value.is_null()) continue;
    MailboxData data;
    if (Status s = ReadRecord(value, where + "." + name, MailboxFields(), data); !s.ok()) return s;
    table[name] = std::make_shared<Mailbox>(std::move(data));
  }
  out = std::move(table);
  return Status::OK();
}

// Folds only A-Z, so non-ASCII bytes must match exactly; texts of different lengths never match.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The field stored under key, matched exactly or else without regard to
// letter case; null for a key that names no stored field.
template <typename R>
const RecordField<R>* FieldFor(const std::vector<RecordField<R>>& fields, std::string_view key) {
  for (const RecordField<R>& f : fields) {
    if (!f.key.empty() && f.key == key) return &f;
  }
  // This case-insensitive pass runs only after the exact pass has found no field with exactly this
  // key.
  for (const RecordField<R>& f : fields) {
    if (!f.key.empty() && EqualFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

template <typename R>
Status ReadRecord(const Json& v, const std::string& where, const std::vector<RecordField<R>>& fields, R& out) {
  if (!v.is_object()) return TypeError(where, "an object", v);
  for (const auto& [key, value] : v.items()) {
    const RecordField<R>* match = FieldFor(fields, key);
    if (!match) continue;  // unknown keys are ignored
    // The place uses the table's key, not the file's spelling, so "Port" inside mailbox a is
    // reported as "mailboxes.a.port"; at the top level, where is empty, there is no leading dot.
    std::string field_where = where.empty() ? std::string(match->key) : where + "." + std::string(match->key);
    // Mirrors WriteRecord: the member's type selects the ReadValue overload.
    Status s = std::visit([&](auto member) { return ReadValue(value, field_where, out.*member); }, match->member);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// The fields of a folder kind: the ones both kinds share, with own (the
// kind's other fields) between "remote" and "disabled", as in the file.
template <typename F>
std::vector<RecordField<F>> FolderFields(std::initializer_list<RecordField<F>> own) {
  std::vector<RecordField<F>> fields = {
      {"alias", "Alias", &F::Alias},
      {"local", "Local", &F::Local},
      {"remote", "Remote", &F::Remote},
  };
  // Insertion order becomes WriteRecord's output order, and so the order of keys in the file.
  fields.insert(fields.end(), own);
  fields.insert(fields.end(), {
                                  {"disabled", "Disabled", &F::Disabled},
                                  {"disabled_listing", "DisabledListing", &F::DisabledListing},
                                  {"run_async_after_transfer", "RunAsync", &F::RunAsync},
                                  {"run_sync_after_transfer", "RunSync", &F::RunSync},
                                  {"regex", "Regex", &F::Regex},
                              });
  return fields;
}

// Decodes the first JSON value of text into a fresh record.
Result<Config> DecodeConfig(const std::string& text) {
  Json doc;
  try {
    std::istringstream in(text);
    // operator>> reads one value and leaves whatever follows it unread.
    in >> doc;
  } catch (const Json::exception& e) {
    return JsonParseError(e);
  }
  // A document that is only null gives a default-constructed Config, not DefaultConfig.
  if (doc.is_null()) return Config();
  if (!doc.is_object()) {
    return Status::Error(std::string("json: the configuration must be an object, found ") +
                         TypeName(doc));
  }
  // Filled as plain data and moved into a Config at the end, so no lock is needed while it is
  // filled.
  ConfigData data;
  if (Status s = ReadRecord(doc, "", ConfigFields(), data); !s.ok()) return s;
  return Config(std::move(data));
}

// ---------------------------------------------------------------------------
// Files

std::string FolderOf(const std::string& path) {
  // Examples: "config.json" gives ".", "/config.json" gives "/", "/opt/qor/config.json" gives
  // "/opt/qor". HoldsApplicationFolder cleans the folder before comparing it.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Both guards lock the same mutex; a caller keeps the guard alive for as long as it reads (shared)
// or changes (unique) record fields.
std::shared_lock<std::shared_mutex> ReadRecords() { return std::shared_lock(RecordsMutex()); }
std::unique_lock<std::shared_mutex> WriteRecords() { return std::unique_lock(RecordsMutex()); }

Config appConfig;

// The copy is made under the reader lock, so it is never taken while a writer is halfway through a
// change; the returned value needs no lock.
SenderFolder Snapshot(const SenderFolder& folder) {
  auto records = ReadRecords();
  return folder;
}

ReceiveFolder Snapshot(const ReceiveFolder& folder) {
  auto records = ReadRecords();
  return folder;
}

MailboxData Snapshot(const Mailbox& mailbox) {
  auto records = ReadRecords();
  // Copies only the MailboxData base part of the mailbox.
  return static_cast<const MailboxData&>(mailbox);
}

ConfigData Snapshot(const Config& config) {
  // config.mu comes before the records lock, the same order as in Save, AddMailbox and
  // ClampToLimits; the copy includes the mailbox table that mu guards.
  std::lock_guard table(config.mu);
  auto records = ReadRecords();
  return static_cast<const ConfigData&>(config);
}

// ---------------------------------------------------------------------------
// Field tables

const std::vector<RecordField<SenderFolder>>& SenderFolderFields() {
  using F = SenderFolder;
  static const std::vector<RecordField<F>> fields = FolderFields<F>({
      {"backup", "Backup", &F::Backup},
      {"remove_backup_files_after", "RemoveBackupAfter", &F::RemoveBackupAfter},
  });
  return fields;
}

const std::vector<RecordField<ReceiveFolder>>& ReceiveFolderFields() {
  using F = ReceiveFolder;
  static const std::vector<RecordField<F>> fields = FolderFields<F>({
      {"endline", "EndLine", &F::EndLine},
      {"remove_after_copy", "RemoveAfterCopy", &F::RemoveAfterCopy},
  });
  return fields;
}

const std::vector<RecordField<MailboxData>>& MailboxFields() {
  using M = MailboxData;
  // Name's empty key keeps it out of both WriteRecord and FieldFor, so the name lives only as the
  // mailbox's key in the table.
  static const std::vector<RecordField<M>> fields = {
      {"", "Name", &M::Name},
      {"address", "Address", &M::Address},
      {"port", "Port", &M::Port},
      {"user", "User", &M::User},
      {"password", "Password", &M::Password, FieldAccess::kSecret},
      {"validate_host_key", "ValidateHostKey", &M::ValidateHostKey},
      {"password_authentication", "PasswordAuthentication", &M::PasswordAuthentication},
      {"publickey_authentication", "PublicKeyAuthentication", &M::PublicKeyAuthentication},
      {"disabled", "Disabled", &M::Disabled},
      {"connection_by_proxy", "ConnectionByProxy", &M::ConnectionByProxy},
      {"connection_interval", "ConnectionInterval", &M::ConnectionInterval},
      {"sessions", "Sessions", &M::Sessions},
      {"protocol", "Protocol", &M::Protocol},
      {"last_connection", "LastConnection", &M::LastConnection},
      {"send_folders", "SendFolders", &M::SendFolders},
      {"receive_folders", "ReceiveFolders", &M::ReceiveFolders},
  };
  return fields;
}

const std::vector<RecordField<ConfigData>>& ConfigFields() {
  using C = ConfigData;
  // TransferSequence and Mailboxes carry kConfigMutex: they are the fields that Config's methods
  // change under mu rather than under the records lock.
  static const std::vector<RecordField<C>> fields = {
      {"version", "Version", &C::Version},
      {"first_execution", "FirstExecution", &C::FirstExecution},
      {"transfer_sequence", "TransferSequence", &C::TransferSequence, FieldAccess::kConfigMutex},
      {"private_key", "PrivateKey", &C::PrivateKey},
      {"private_key_password", "PrivateKeyPassword", &C::PrivateKeyPassword, FieldAccess::kSecret},
      {"authorized_keys", "AuthorizedKeys", &C::AuthorizedKeys},
      {"logs_folder", "LogsFolder", &C::LogsFolder},
      {"temporary_folder", "TemporaryFolder", &C::TemporaryFolder},
      {"keys_folder", "KeysFolder", &C::KeysFolder},
      {"remove_logs_after", "RemoveLogsAfter", &C::RemoveLogsAfter},
      {"managers", "Managers", &C::Managers},
      {"transfer_agents", "TransferAgents", &C::TransferAgents},
      {"transfer_records", "TransferRecords", &C::TransferRecords},
      {"deep_folder_list", "DeepFolderList", &C::DeepFolderList},
      {"http_config_address", "HTTPConfigAddress", &C::HTTPConfigAddress},
      {"http_config_port", "HTTPConfigPort", &C::HTTPConfigPort},
      {"disable_autoupdate", "DisableAutoupdate", &C::DisableAutoupdate},
      {"last_update_check", "LastUpdateCheck", &C::LastUpdateCheck},
      {"proxy_address", "ProxyAddress", &C::ProxyAddress},
      {"proxy_port", "ProxyPort", &C::ProxyPort},
      {"proxy_tls_enabled", "ProxyTLSEnabled", &C::ProxyTLSEnabled},
      {"proxy_type", "ProxyType", &C::ProxyType},
      {"proxy_user", "ProxyUser", &C::ProxyUser},
      {"proxy_password", "ProxyPassword", &C::ProxyPassword, FieldAccess::kSecret},
      {"language", "Language", &C::Language},
      {"mailboxes", "Mailboxes", &C::Mailboxes, FieldAccess::kConfigMutex},
  };
  return fields;
}

// ---------------------------------------------------------------------------
// CustomDate

std::string CustomDate::Text() const { return Value.Format(kDateTimeLayout); }

// Quotes are stripped from both ends, any number of them, so both a JSON token and its bare text
// parse; the time is read in the fixed local zone.
Status CustomDate::UnmarshalJSON(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  Result<Time> t = ParseInZone(kDateTimeLayout, text, LocalFixedZone());
  // On a parse failure Value is left as it was.
  if (!t.ok()) return t.status();
  Value = std::move(t.value());
  return Status::OK();
}

// ---------------------------------------------------------------------------
// Config

Config DefaultConfig() {
  // Only the fields set here differ from a default-constructed Config; ClampToLimits later raises
  // a TransferSequence below kMinTransferSequence.
  Config c;
  c.Version = ClientName();
  c.FirstExecution = true;
  // No private key until set-up or "createkey -use" makes one for this
  // installation: a key that came with the program would be the same
  // everywhere. The bank's host keys come with the build (may be absent).
  c.AuthorizedKeys = "$Path/sample/authorizedkeys.txt";
  c.LogsFolder = kDefaultLogsFolder;
  c.TemporaryFolder = kDefaultTemporaryFolder;
  c.KeysFolder = kDefaultKeysFolder;
  c.RemoveLogsAfter = 30;
  c.Managers = 10;
  c.TransferAgents = 100;
  c.TransferRecords = kDefaultTransferRecords;
  c.DeepFolderList = 1;
  // Not every interface: the configurator has no login.
  c.HTTPConfigAddress = kDefaultHTTPConfigAddress;
  c.HTTPConfigPort = kDefaultHTTPConfigPort;
  c.Language = "pt-BR";
  return c;
}

// Defaults for a new mailbox. Mailboxes read from the file start from a plain MailboxData instead,
// so they have only the values the file gives them.
MailboxData NewMailboxData() {
  MailboxData m;
  m.Port = 22;
  m.ConnectionInterval = 10;
  m.Sessions = 4;
  m.PasswordAuthentication = true;
  m.PublicKeyAuthentication = true;
  return m;
}

std::string EncodeConfig(const Config& c) {
  // The reader lock is held for the whole encoding, so the text reflects one state of the records.
  // c.mu is not taken here; Save holds it so that the table stays the same while it is encoded.
  auto lock = ReadRecords();
  JsonWriter w("  ");
  WriteRecord<ConfigData>(w, c, ConfigFields());
  // The file ends with a line feed.
  return w.Take() + "\n";
}

Result<Config> LoadConfig(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, FinalLink::kFollow);
  // A missing file is not an error: the defaults are returned without being saved.
  if (text.status().IsNotFound()) return DefaultConfig();
  if (!text.ok()) return text.status();
  // A decoding error names a place in the file; the file itself is named
  // here, since it is not always the one the user thinks of.
  Result<Config> config = DecodeConfig(text.value());
  if (!config.ok()) {
    return Status::Error(Format("unable to read configuration file {%s}. Error: %s", path, config.message()));
  }
  return config;
}

Status Config::Save(const std::string& path) {
  // Only the owner of the application folder writes its configuration:
  // any other process would overwrite the owner's changes with its own
  // copy of the file as it was when that process started.
  if (!HoldsApplicationFolder(FolderOf(path))) {
    return Status::Error(Format("unable to save {%s}: this process does not own the application folder", path));
  }
  // mu is taken after the ownership check and held through encoding, so the sequence and mailbox
  // table cannot change between stamping the version and writing.
  std::lock_guard lock(mu);
  // Write a neighbour and rename it over path, so that a failed write never
  // leaves a truncated configuration behind. The file holds the passwords:
  // owner only.
  Result<ReplacingFile> file = ReplacingFile::Create(path, path + ".XXXXXX", 0600, ModeRule::kExact);
  if (!file.ok()) return file.status();

  {
    // The writer lock is scoped and released before EncodeConfig takes the reader lock on the same
    // mutex, which could not be taken while this thread held it exclusively.
    auto records = WriteRecords();
    Version = ClientName();
  }
  std::string text = EncodeConfig(*this);
  if (Status s = Files().Write(file->fd(), text, "write " + path); !s.ok()) return s;
  return file->Commit();
}

Result<int64_t> Config::AddSequence() {
  std::lock_guard lock(mu);
  // The check comes before the increment, so the sequence can reach kMaxTransferSequence but never
  // pass it: at one below the maximum a call returns the maximum, and the next call fails.
  if (TransferSequence >= kMaxTransferSequence) {
    return Status::Error(Format("the transfer sequence has reached its highest number, %d: set a lower one with "
                                "\"qor config -sequence\" or on the settings page (numbers already used may "
                                "then be used again)",
                                kMaxTransferSequence));
  }
  ++TransferSequence;
  return TransferSequence;
}

Result<int64_t> Config::AddSequenceDurably(const std::string& path) {
  // AddSequence releases mu before Save takes it again. If the save fails, the number stays taken
  // in memory and the next call moves on past it.
  Result<int64_t> seq = AddSequence();
  if (!seq.ok()) return seq;
  if (Status s = Save(path); !s.ok()) return s;
  return seq;
}

Status Config::AddMailbox(std::shared_ptr<qor::Mailbox> mb) {
  if (!mb) return Status::Error("mailbox not found");
  std::lock_guard lock(mu);
  std::string name;
  {
    // Name is a record field, so it is read under the reader lock, inside mu, keeping the usual
    // order.
    auto records = ReadRecords();
    name = mb->Name;
  }
  if (!Mailboxes) Mailboxes.emplace();
  // A duplicate leaves the table as it was and mb unstored; names compare exactly, so names that
  // differ only in case are separate mailboxes.
  if (Mailboxes->count(name) > 0) return Status::AlreadyExists("mailbox already exist");
  (*Mailboxes)[name] = std::move(mb);
  return Status::OK();
}

Status Config::UpdateMailbox(const std::string& name, std::shared_ptr<qor::Mailbox> mb) {
  if (!mb) return Status::Error("mailbox not found");
  std::lock_guard lock(mu);
  if (!Mailboxes) return Status::Error("mailbox not found");
  auto old = Mailboxes->find(name);
  if (old == Mailboxes->end()) return Status::Error("mailbox not found");
  std::string new_name;
  {
    auto records = ReadRecords();
    new_name = mb->Name;
  }
  // A rename onto another existing name is refused; keeping the same name replaces the entry.
  if (new_name != name && Mailboxes->count(new_name) > 0) {
    return Status::AlreadyExists("mailbox already exist");
  }
  // A record renamed in place and stored again keeps running; a fresh
  // record retires the one it replaces.
  if (old->second && old->second != mb) old->second->deleted = true;
  // The old key is erased before the insert, so a rename leaves no entry under the old name.
  Mailboxes->erase(old);
  (*Mailboxes)[new_name] = std::move(mb);
  return Status::OK();
}

Status Config::DeleteMailbox(const std::string& name) {
  std::lock_guard lock(mu);
  if (!Mailboxes) return Status::Error("mailbox not found");
  auto it = Mailboxes->find(name);
  if (it == Mailboxes->end()) return Status::Error("mailbox not found");
  // The record is flagged before removal, since others may still hold the shared pointer after it
  // leaves the table.
  if (it->second) it->second->deleted = true;
  Mailboxes->erase(it);
  return Status::OK();
}

Result<std::shared_ptr<qor::Mailbox>> Config::Mailbox(const std::string& name) {
  std::lock_guard lock(mu);
  if (Mailboxes) {
    auto it = Mailboxes->find(name);
    // A null entry counts as not found, the same as a missing name.
    if (it != Mailboxes->end() && it->second) return it->second;
  }
  return Status::Error("mailbox not found");
}

std::string MailboxName(std::string_view typed) { return std::string(TrimInvisible(typed)); }

bool Config::IsProxyEnabled() const {
  // Two record fields are read together under the reader lock, so they come from one moment.
  auto records = ReadRecords();
  return !ProxyAddress.empty() && ProxyPort >= kMinPort;
}

std::vector<std::string> ClampToLimits(Config& config) {
  std::vector<std::string> warnings;
  // setting names the value as "config.json" does.
  auto clamp = [&warnings](int64_t& value, int64_t bound, const std::string& setting) {
    if (value <= bound) return;
    warnings.push_back(Format("Setting %s: %d is above the limit, %d is used", setting, value, bound));
    value = bound;
  };
  {
    // TransferSequence is guarded by mu, as in AddSequence; the other limits are record fields
    // under the writer lock, which is taken inside mu.
    std::lock_guard table_lock(config.mu);
    clamp(config.TransferSequence, kMaxTransferSequence, "{transfer_sequence}");
    if (config.TransferSequence < kMinTransferSequence) {
      warnings.push_back(Format("Setting {transfer_sequence}: %d is below the limit, %d is used",
                                config.TransferSequence, kMinTransferSequence));
      config.TransferSequence = kMinTransferSequence;
    }
    auto records = WriteRecords();
    clamp(config.Managers, kMaxManagers, "{managers}");
    clamp(config.TransferAgents, kMaxTransferAgents, "{transfer_agents}");
    clamp(config.TransferRecords, kMaxTransferRecords, "{transfer_records}");
    clamp(config.DeepFolderList, kMaxDeepFolderList, "{deep_folder_list}");
    if (config.Mailboxes) {
      for (auto& [name, mb] : *config.Mailboxes) {
        // Null entries are skipped; the warning names the mailbox by its table key.
        if (!mb) continue;
        clamp(mb->Sessions, kMaxSessions, Format("{sessions} of mailbox {%s}", name));
        clamp(mb->ConnectionInterval, kMaxConnectionInterval, Format("{connection_interval} of mailbox {%s}", name));
      }
    }
  }
  return warnings;
}

}  // namespace qor
