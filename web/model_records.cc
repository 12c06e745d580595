#include "web/model_records.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.h"
#include "transfer/transfer.h"
#include "web/page_framework.h"

namespace qor::web {
namespace {

using tmpl::Value;

template <typename T>
using Member = std::pair<std::string, std::function<Value(const T&)>>;

// Template values of the stored field types.
Value ToValue(std::string v) { return Value::String(std::move(v)); }
Value ToValue(int64_t v) { return Value::Int(v, Value::Width::W64); }
Value ToValue(bool v) { return Value::Bool(v); }

// An optional date: its time, or nil while it was never set.
Value ToValue(const std::optional<CustomDate>& v) { return v ? Value::TimeValue(v->Value) : Value(); }

Value ToValue(std::vector<std::string> v) {
  tmpl::List list;
  for (auto& s : v) list.push_back(Value::String(std::move(s)));
  return Value::ListOf(std::move(list));
}

// A list of folder records.
template <typename R>
Value ToValue(const std::vector<std::shared_ptr<R>>& items) {
  tmpl::List list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(Value::Record(item));
  return Value::ListOf(std::move(list));
}

Value ToValue(const std::optional<MailboxTable>& table) {
  tmpl::Map map;
  if (table) {
    for (const auto& [name, mb] : *table) map.emplace(name, Value::Record(mb));
  }
  return Value::MapOf(std::move(map));
}

// Copies member of o out under the lock that guards it.
template <typename T, typename F, typename R>
F CopyOut(const T& o, F R::*member, FieldAccess access) {
  if constexpr (std::is_base_of_v<ConfigData, T>) {
    if (access == FieldAccess::kConfigMutex) {
      std::lock_guard lock(o.mu);
      return o.*member;
    }
  }
  auto records = ReadRecords();
  return o.*member;
}

// The member that reads field of a T. The value is copied out under its
// lock and turned into a template value after it (making a value may take
// other locks, which must never nest inside the records lock). A stored
// password shows as its page token, never as stored.
template <typename T, typename R>
Member<T> MemberFor(const RecordField<R>& field) {
  const FieldAccess access = field.access;
  auto get = std::visit(
      [access](auto member) -> std::function<Value(const T&)> {
        return [access, member](const T& o) {
          auto v = CopyOut(o, member, access);
          if constexpr (std::is_same_v<decltype(v), std::string>) {
            if (access == FieldAccess::kSecret) return Value::String(PasswordForPage(v));
          }
          return ToValue(std::move(v));
        };
      },
      field.member);
  return {std::string(field.name), std::move(get)};
}

// The members of T for the fields of table, then the read-only methods.
template <typename T, typename R>
void Register(std::string name, const std::vector<RecordField<R>>& table, std::vector<Member<T>> methods) {
  std::vector<Member<T>> members;
  for (const RecordField<R>& field : table) members.push_back(MemberFor<T>(field));
  for (auto& m : methods) members.push_back(std::move(m));
  tmpl::RegisterRecord<T>(std::move(name), std::move(members));
}

void RegisterFolders() {
  using SF = SenderFolder;
  Register<SF>("SenderFolder", SenderFolderFields(), {
      // ParseAlias stores the alias it derives; it takes the lock itself.
      {"ParseAlias", [](const SF& f) { return Value::String(const_cast<SF&>(f).ParseAlias()); }},
  });

  using RF = ReceiveFolder;
  Register<RF>("ReceiveFolder", ReceiveFolderFields(), {
      {"ParseAlias", [](const RF& f) { return Value::String(const_cast<RF&>(f).ParseAlias()); }},
      {"IsEndLineBinary", [](const RF& f) { return Value::Bool(f.IsEndLineBinary()); }},
      {"IsEndLineWindows", [](const RF& f) { return Value::Bool(f.IsEndLineWindows()); }},
      {"IsEndLineLinux", [](const RF& f) { return Value::Bool(f.IsEndLineLinux()); }},
  });
}

void RegisterMailbox() {
  using MB = Mailbox;
  Register<MB>("Mailbox", MailboxFields(), {
      {"IsAbleForExecution", [](const MB& m) { return Value::Bool(m.IsAbleForExecution()); }},
      {"IsReadyForExecution", [](const MB& m) { return Value::Bool(m.IsReadyForExecution()); }},
  });
}

void RegisterConfig() {
  using C = Config;
  Register<C>("Config", ConfigFields(), {
      {"IsProxyEnabled", [](const C& c) { return Value::Bool(c.IsProxyEnabled()); }},
  });
}

void RegisterTransfer() {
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
         return Value::String(json.ok() ? *json : std::string());
       }},
  });
}

}  // namespace

void RegisterModelRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFolders();
    RegisterMailbox();
    RegisterConfig();
    RegisterTransfer();
  });
}

}  // namespace qor::web
