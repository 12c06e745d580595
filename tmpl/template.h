// A text-template engine: a value model, a parser for the "{{ }}" template
// language and an executor that writes to a sink as it goes. It knows
// nothing of the configurator: the pages hand it their records, functions
// and template files.
//
// Values handed to a template are plain data (nil, bool, integers of each
// width, floats, strings, times, lists, maps with text keys) or records. A
// record is a shared pointer to a live model object together with the table
// of its fields and zero-argument methods, registered once per type with
// RegisterRecord. Members read live records under whatever lock the record
// needs (the getters take it), so a template shows the values current at
// render time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/status.h"
#include "core/timeutil.h"

namespace qor::tmpl {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// The members of one record type: name -> getter. Getters receive the
// object (never null) and return its current value.
struct RecordType {
  std::string name;  // the type's name, for error texts ("Mailbox")
  std::map<std::string, std::function<Value(const void*)>, std::less<>> members;
};

class Value {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Time, List, Map, Record };
  // The declared width of an integer or float; comparisons and printing
  // use the value, functions such as Abs wrap in the declared width.
  enum class Width { W8, W16, W32, W64, Native };

  Value() = default;  // nil
  static Value Bool(bool b);
  static Value Int(int64_t v, Width w = Width::Native);
  static Value Uint(uint64_t v, Width w = Width::Native);
  static Value Float(double v, Width w = Width::W64);  // W32 for float32
  static Value String(std::string s);
  static Value TimeValue(qor::Time t);
  static Value ListOf(List items);
  static Value MapOf(Map items);
  // A record of a registered type; a null pointer is a nil record (reading a
  // member of it is an execution error).
  template <typename T>
  static Value Record(std::shared_ptr<T> object);

  Kind kind() const;
  Width width() const;
  bool IsNil() const;  // nil, or a record whose pointer is null
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsFloat() const;
  const std::string& AsString() const;
  const qor::Time& AsTime() const;
  const List& AsList() const;
  const Map& AsMap() const;
  // The record's object and type; null for other kinds.
  const void* RecordObject() const;
  const RecordType* RecordTypeOf() const;

  // Truth as templates see it: false, 0, nil, "", empty list or map are
  // false; times and records are true.
  bool Truth() const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
  template <typename T>
  static Value Make(Kind kind, Width width, T data);
  static Value MakeRecord(std::shared_ptr<const void> object, const RecordType* type);
  static const RecordType* FindRecordType(std::type_index type);
};

// Registers the members of type T. Call once per type at start (before the
// first render), typically from a function next to the code that hands the
// type to templates:
//
//   RegisterRecord<Mailbox>("Mailbox", {
//     {"Name", [](const Mailbox& m) { auto l = ReadRecords(); return Value::String(m.Name); }},
//     {"IsAbleForExecution", [](const Mailbox& m) { return Value::Bool(m.IsAbleForExecution()); }},
//   });
//
// Registering a type again adds to (and replaces) its members.
void RegisterRecordType(std::type_index type, RecordType table);

template <typename T>
void RegisterRecord(std::string name,
                    std::vector<std::pair<std::string, std::function<Value(const T&)>>> members) {
  RecordType table{std::move(name), {}};
  for (auto& [member, get] : members) {
    table.members.emplace(member, [get = std::move(get)](const void* p) {
      return get(*static_cast<const T*>(p));
    });
  }
  RegisterRecordType(std::type_index(typeid(T)), std::move(table));
}

template <typename T>
Value Value::Record(std::shared_ptr<T> object) {
  const RecordType* type = FindRecordType(std::type_index(typeid(T)));
  return MakeRecord(std::shared_ptr<const void>(std::move(object)), type);
}

// A function callable from templates. Arguments arrive already evaluated;
// a function reports a wrong argument kind or count by returning an error,
// which becomes an execution error naming the function.
using Function = std::function<Result<Value>(const std::vector<Value>& args)>;
using FunctionMap = std::map<std::string, Function, std::less<>>;

// Helpers for Functions: the argument count, and the conversion of one
// argument to a declared parameter kind. Integers of any width convert to
// int64 when their value fits, integers and floats to double; anything else
// is refused with "wrong type for value; expected int64; got string".
Status CheckArgCount(const std::vector<Value>& args, size_t want);
Result<int64_t> ArgInt64(const Value& v);
Result<double> ArgDouble(const Value& v);
Result<std::string> ArgString(const Value& v);
Result<qor::Time> ArgTime(const Value& v);

// Percent-encoding of a URL query component (a blank becomes "+") and of
// one path segment (a blank becomes "%20"; $ & + : = @ stay as they are);
// letters, digits and - _ . ~ stay as they are in both. The "urlquery"
// built-in writes QueryEscape.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// Receives output as it is produced. Returns false to stop execution (the
// peer went away); the executor then fails with a write error.
using Sink = std::function<bool(std::string_view)>;

// A parsed set of named templates. Thread-safe for concurrent Execute calls
// once parsed.
class TemplateSet {
 public:
  // An empty set named name with the given functions (besides the
  // built-ins). A template that names any other function fails to parse.
  TemplateSet(std::string name, FunctionMap functions);
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  // Parses text as the template called name, plus every "define" and
  // "block" in it. Redefining a name with non-empty content is an error
  // (a blank redefinition is ignored). A refused text adds nothing.
  Status Parse(const std::string& name, std::string_view text);
  // Parses every entry of folder, in sorted order, each as the template
  // named by its base name. A sub-folder or an unreadable entry fails the
  // whole set; so does a folder without entries.
  Status ParseFolder(const std::string& folder);

  bool Has(std::string_view name) const;

  // Executes the template called name with data as ".", writing to out as
  // it goes. On failure the output written so far stays written and the
  // error reads "template: NAME:LINE: ...". Template calls nest at most
  // 1000 deep, and execution stops with an error before the calling
  // thread's stack runs short, so a recursive template cannot crash it.
  Status Execute(std::string_view name, const Value& data, const Sink& out) const;
  // The same, collected into a string (tests and small uses).
  Result<std::string> ExecuteToString(std::string_view name, const Value& data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::tmpl
