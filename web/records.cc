/*
 * Registers, at most once per process, the template records for sender and receiver folders,
 * mailboxes, the configuration, transfers, transfer modes and transfer messages, so that pages can
 * read their fields by name. Each record is a list of members, each pairing a name with a function
 * that turns the object into a template value. Most members come from small helpers that copy one
 * field while ReadRecords holds the records lock and convert the copy after releasing it. Config
 * guards its sequence and mailbox table with its own mutex, and transfers give their moving parts
 * through their own accessors.
 */
#include "web/records.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "transfer/transfer.h"
#include "web/page.h"

namespace qor::web {
namespace {

using tmpl::Value;

// One member of a record: the name a template uses and the function that makes its value from the
// object.
template <typename T>
using Member = std::pair<std::string, std::function<Value(const T&)>>;

// A field guarded by the records lock: the value is copied out under the
// lock and turned into a template value by convert after it (making a
// value may take other locks, which must never nest inside the records
// lock).
template <typename T, typename C, typename F, typename Convert>
Member<T> Guarded(std::string name, F C::*field, Convert convert) {
  // T is named by the caller while C and F are deduced, so one helper serves any field of type F
  // declared in C and read through a T, which must be C or derived from it.
  return {std::move(name), [field, convert](const T& o) {
            // F must be default-constructible: v is only assigned inside the locked block.
            F v;
            {
              // The holder that ReadRecords returns lives only to the end of this block, so the
              // lock covers just the copy.
              auto records = ReadRecords();
              v = o.*field;
            }
            // convert takes the copy by value and it is moved in, so a string or vector is copied
            // once under the lock and never again.
            return convert(std::move(v));
          }};
}

template <typename T, typename C>
Member<T> Text(std::string name, std::string C::*field) {
  // The copied string is moved into the value.
  return Guarded<T>(std::move(name), field, [](std::string v) { return Value::String(std::move(v)); });
}

template <typename T, typename C>
Member<T> Number(std::string name, int64_t C::*field) {
  // Width W64 keeps the full int64_t range, for ports, counts and intervals alike.
  return Guarded<T>(std::move(name), field, [](int64_t v) { return Value::Int(v, Value::Width::W64); });
}

template <typename T, typename C>
Member<T> Flag(std::string name, bool C::*field) {
  // Flags go out as template booleans.
  return Guarded<T>(std::move(name), field, [](bool v) { return Value::Bool(v); });
}

// An optional date: its time, or nil while it was never set.
template <typename T, typename C>
Member<T> Date(std::string name, std::optional<CustomDate> C::*field) {
  // A date that was never set gives the empty Value, which templates see as nil; a set one gives
  // its time.
  return Guarded<T>(std::move(name), field,
                    [](std::optional<CustomDate> v) { return v ? Value::TimeValue(v->Value) : Value(); });
}

template <typename T, typename C>
Member<T> Texts(std::string name, std::vector<std::string> C::*field) {
  // Each string is moved out of the lambda's own copy of the vector, so the records stay
  // untouched.
  return Guarded<T>(std::move(name), field, [](std::vector<std::string> v) {
    tmpl::List list;
    for (auto& s : v) list.push_back(Value::String(std::move(s)));
    return Value::ListOf(std::move(list));
  });
}

// A stored password: the page token, never the encrypted text.
template <typename T, typename C>
Member<T> Password(std::string name, std::string C::*field) {
  // PasswordForPage runs on the copy, after the lock is released.
  return Guarded<T>(std::move(name), field, [](std::string v) { return Value::String(PasswordForPage(v)); });
}

// A list of folder records.
template <typename T, typename C, typename R>
Member<T> Records(std::string name, std::vector<std::shared_ptr<R>> C::*field) {
  // Only the shared pointers are copied under the lock; the folders themselves are shared, not
  // copied, into the list.
  return Guarded<T>(std::move(name), field, [](std::vector<std::shared_ptr<R>> items) {
    tmpl::List list;
    list.reserve(items.size());
    // Each folder goes in as a record, whose fields are read through the members registered for
    // its type.
    for (const auto& item : items) list.push_back(Value::Record(item));
    return Value::ListOf(std::move(list));
  });
}

// Both folder types expose the same fields as their structs, plus derived members called directly.
void RegisterFolders() {
  using SF = SenderFolder;
  // The names here are the ones the templates use, so renaming one breaks every page that reads
  // it.
  tmpl::RegisterRecord<SF>("SenderFolder", {
      Text<SF>("Alias", &SF::Alias),
      Text<SF>("Local", &SF::Local),
      Text<SF>("Remote", &SF::Remote),
      Text<SF>("Backup", &SF::Backup),
      Number<SF>("RemoveBackupAfter", &SF::RemoveBackupAfter),
      Flag<SF>("Disabled", &SF::Disabled),
      Flag<SF>("DisabledListing", &SF::DisabledListing),
      Text<SF>("RunAsync", &SF::RunAsync),
      Text<SF>("RunSync", &SF::RunSync),
      Texts<SF>("Regex", &SF::Regex),
      // ParseAlias stores the alias it derives; it takes the lock itself.
      {"ParseAlias", [](const SF& f) { return Value::String(const_cast<SF&>(f).ParseAlias()); }},
  });

  using RF = ReceiveFolder;
  // Besides the shared fields, a receiving folder exposes its end-line setting and three
  // predicates about it.
  tmpl::RegisterRecord<RF>("ReceiveFolder", {
      Text<RF>("Alias", &RF::Alias),
      Text<RF>("Local", &RF::Local),
      Text<RF>("Remote", &RF::Remote),
      Text<RF>("EndLine", &RF::EndLine),
      Flag<RF>("RemoveAfterCopy", &RF::RemoveAfterCopy),
      Flag<RF>("Disabled", &RF::Disabled),
      Flag<RF>("DisabledListing", &RF::DisabledListing),
      Text<RF>("RunAsync", &RF::RunAsync),
      Text<RF>("RunSync", &RF::RunSync),
      Texts<RF>("Regex", &RF::Regex),
      {"ParseAlias", [](const RF& f) { return Value::String(const_cast<RF&>(f).ParseAlias()); }},
      {"IsEndLineBinary", [](const RF& f) { return Value::Bool(f.IsEndLineBinary()); }},
      {"IsEndLineWindows", [](const RF& f) { return Value::Bool(f.IsEndLineWindows()); }},
      {"IsEndLineLinux", [](const RF& f) { return Value::Bool(f.IsEndLineLinux()); }},
  });
}

// A mailbox's password goes out as the page token and its folder lists as lists of records.
void RegisterMailbox() {
  using MB = Mailbox;
  // IsAbleForExecution and IsReadyForExecution are called directly on the mailbox, with no lock
  // taken here.
  tmpl::RegisterRecord<MB>("Mailbox", {
      Text<MB>("Name", &MB::Name),
      Text<MB>("Address", &MB::Address),
      Number<MB>("Port", &MB::Port),
      Text<MB>("User", &MB::User),
      Password<MB>("Password", &MB::Password),
      Flag<MB>("ValidateHostKey", &MB::ValidateHostKey),
      Flag<MB>("PasswordAuthentication", &MB::PasswordAuthentication),
      Flag<MB>("PublicKeyAuthentication", &MB::PublicKeyAuthentication),
      Flag<MB>("Disabled", &MB::Disabled),
      Flag<MB>("ConnectionByProxy", &MB::ConnectionByProxy),
      Number<MB>("ConnectionInterval", &MB::ConnectionInterval),
      Number<MB>("Sessions", &MB::Sessions),
      Text<MB>("Protocol", &MB::Protocol),
      Date<MB>("LastConnection", &MB::LastConnection),
      Records<MB>("SendFolders", &MB::SendFolders),
      Records<MB>("ReceiveFolders", &MB::ReceiveFolders),
      {"IsAbleForExecution", [](const MB& m) { return Value::Bool(m.IsAbleForExecution()); }},
      {"IsReadyForExecution", [](const MB& m) { return Value::Bool(m.IsReadyForExecution()); }},
  });
}

// Config mixes records-lock fields with two members guarded by its own mutex mu.
void RegisterConfig() {
  using C = Config;
  tmpl::RegisterRecord<C>("Config", {
      Text<C>("Version", &C::Version),
      Flag<C>("FirstExecution", &C::FirstExecution),
      {"TransferSequence",
       [](const C& c) {
         // The record arrives const, but locking needs a mutable mutex, hence the const_cast.
         std::lock_guard lock(const_cast<C&>(c).mu);
         return Value::Int(c.TransferSequence, Value::Width::W64);
       }},
      Text<C>("PrivateKey", &C::PrivateKey),
      Password<C>("PrivateKeyPassword", &C::PrivateKeyPassword),
      Text<C>("AuthorizedKeys", &C::AuthorizedKeys),
      Text<C>("LogsFolder", &C::LogsFolder),
      Text<C>("TemporaryFolder", &C::TemporaryFolder),
      Text<C>("KeysFolder", &C::KeysFolder),
      Number<C>("RemoveLogsAfter", &C::RemoveLogsAfter),
      Number<C>("Managers", &C::Managers),
      Number<C>("TransferAgents", &C::TransferAgents),
      Number<C>("TransferRecords", &C::TransferRecords),
      Number<C>("DeepFolderList", &C::DeepFolderList),
      Text<C>("HTTPConfigAddress", &C::HTTPConfigAddress),
      Number<C>("HTTPConfigPort", &C::HTTPConfigPort),
      Flag<C>("DisableAutoupdate", &C::DisableAutoupdate),
      Date<C>("LastUpdateCheck", &C::LastUpdateCheck),
      Text<C>("ProxyAddress", &C::ProxyAddress),
      Number<C>("ProxyPort", &C::ProxyPort),
      Flag<C>("ProxyTLSEnabled", &C::ProxyTLSEnabled),
      Text<C>("ProxyType", &C::ProxyType),
      Text<C>("ProxyUser", &C::ProxyUser),
      Password<C>("ProxyPassword", &C::ProxyPassword),
      Text<C>("Language", &C::Language),
      {"Mailboxes",
       [](const C& c) {
         // The table is copied under mu and the map built after, so Value::Record never runs with
         // mu held.
         MailboxTable table;
         {
           std::lock_guard lock(const_cast<C&>(c).mu);
           // A null table renders as an empty map.
           if (c.Mailboxes) table = *c.Mailboxes;
         }
         tmpl::Map map;
         // Each entry keeps its name as the key and its mailbox as a record.
         for (auto& [name, mb] : table) map.emplace(name, Value::Record(mb));
         return Value::MapOf(std::move(map));
       }},
      {"IsProxyEnabled", [](const C& c) { return Value::Bool(c.IsProxyEnabled()); }},
  });
}

// Transfer modes and messages are registered so that the Transfer members can return them as
// records.
void RegisterTransfer() {
  // These members call only the mode's own methods; the mode has no fields of its own here.
  tmpl::RegisterRecord<TransferMode>("TransferMode", {
      {"String", [](const TransferMode& m) { return Value::String(m.String()); }},
      {"IsUpload", [](const TransferMode& m) { return Value::Bool(m.IsUpload()); }},
      {"IsDownload", [](const TransferMode& m) { return Value::Bool(m.IsDownload()); }},
  });

  tmpl::RegisterRecord<TransferMessage>("TransferMessage", {
      {"Date", [](const TransferMessage& m) { return Value::TimeValue(m.Date); }},
      {"Message", [](const TransferMessage& m) { return Value::String(m.Message); }},
  });

  // The fields fixed before queueing are read without a lock; the numbers
  // (which the manager may set while the page shows a manual send), the
  // start and end times, status and messages under the transfer's mutex;
  // Progress atomically.
  using T = Transfer;
  // Transfer exposes both plain fields and accessors, together with computed members for rate,
  // percentage and names.
  tmpl::RegisterRecord<T>("Transfer", {
      {"Started", [](const T& t) { return Value::TimeValue(t.Started()); }},
      {"Ended", [](const T& t) { return Value::TimeValue(t.Ended()); }},
      {"ProcessID", [](const T& t) { return Value::Int(t.Number().ProcessID, Value::Width::W64); }},
      {"TransferID", [](const T& t) { return Value::Int(t.Number().TransferID, Value::Width::W64); }},
      {"Mailbox", [](const T& t) { return Value::Record(t.Mailbox); }},
      {"Test", [](const T& t) { return Value::Bool(t.Test); }},
      {"Local", [](const T& t) { return Value::String(t.Local); }},
      {"Remote", [](const T& t) { return Value::String(t.Remote); }},
      {"EndLine", [](const T& t) { return Value::String(t.EndLine); }},
      {"Backup", [](const T& t) { return Value::String(t.Backup); }},
      {"Mode", [](const T& t) { return Value::Record(std::make_shared<TransferMode>(t.Mode)); }},
      {"RunSync", [](const T& t) { return Value::String(t.RunSync); }},
      {"RunAsync", [](const T& t) { return Value::String(t.RunAsync); }},
      {"Status", [](const T& t) { return Value::Int(t.Status()); }},
      {"Progress", [](const T& t) { return Value::Int(t.Progress.load(), Value::Width::W64); }},
      {"Size", [](const T& t) { return Value::Int(t.Size, Value::Width::W64); }},
      {"ModTime", [](const T& t) { return Value::TimeValue(t.ModTime); }},
      {"Messages",
       [](const T& t) {
         tmpl::List list;
         // Each message is copied into its own shared pointer for the same reason.
         for (auto& m : t.Messages()) list.push_back(Value::Record(std::make_shared<TransferMessage>(m)));
         return Value::ListOf(std::move(list));
       }},
      {"Rate", [](const T& t) { return Value::Float(t.Rate()); }},
      {"PercentageDone", [](const T& t) { return Value::String(t.PercentageDone()); }},
      {"LocalFileName", [](const T& t) { return Value::String(t.LocalFileName()); }},
      {"LocalFolderName", [](const T& t) { return Value::String(t.LocalFolderName()); }},
      {"RemoteFileName", [](const T& t) { return Value::String(t.RemoteFileName()); }},
      {"RemoteFolderName", [](const T& t) { return Value::String(t.RemoteFolderName()); }},
      {"IsEndLineBinary", [](const T& t) { return Value::Bool(t.IsEndLineBinary()); }},
      {"IsEndLineWindows", [](const T& t) { return Value::Bool(t.IsEndLineWindows()); }},
      {"IsEndLineLinux", [](const T& t) { return Value::Bool(t.IsEndLineLinux()); }},
      {"JSON",
       [](const T& t) {
         auto json = t.JSON();
         // When JSON fails the page gets an empty string rather than an error.
         return Value::String(json.ok() ? *json : std::string());
       }},
  });
}

}  // namespace

void RegisterModelRecords() {
  static std::once_flag once;
  // Concurrent callers block until the first finishes; if a registration throws, the flag stays
  // unset and a later call runs them all again.
  std::call_once(once, [] {
    RegisterFolders();
    RegisterMailbox();
    RegisterConfig();
    RegisterTransfer();
  });
}

}  // namespace qor::web
