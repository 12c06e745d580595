// The value model of the template engine: construction, access, truth, the
// table of record types, and how values print.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <variant>

#include "tmpl/internal.h"

namespace qor::tmpl {

// Pairs the owning pointer to a live object with its member table. The shared_ptr<const void>
// shares ownership with the caller's shared_ptr<T> and keeps its deleter, so the object stays
// alive while any Value holds it.
struct RecordRef {
  std::shared_ptr<const void> object;
  const RecordType* type = nullptr;
};

// Rep is never changed after Make builds it, and every copy of a Value shares it, so copying a
// Value copies one pointer. A default Value has no Rep at all and reads as nil through kind() and
// width().
struct Value::Rep {
  Kind kind = Kind::Nil;
  Width width = Width::Native;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, qor::Time, List, Map, RecordRef>
      data;
};

namespace {

// The table of record types. Entries are never removed, so pointers to them
// stay valid; members are filled at start, before the first render.
std::mutex& RegistryMutex() {
  // Function-local statics are built on first use, so registration that runs during start-up in
  // other files finds the mutex and table ready.
  static std::mutex mu;
  return mu;
}
std::map<std::type_index, std::unique_ptr<RecordType>>& Registry() {
  static std::map<std::type_index, std::unique_ptr<RecordType>> registry;  // guarded by RegistryMutex
  return registry;
}

// The caller must hold RegistryMutex. An unseen type gets an empty placeholder entry, so
// Value::Record on a type that is not registered yet still gets a pointer that later registration
// fills. The unique_ptr keeps that address fixed as the map grows.
RecordType* Entry(std::type_index type) {
  auto& reg = Registry();
  auto it = reg.find(type);
  if (it == reg.end()) {
    auto table = std::make_unique<RecordType>();
    table->name = "unregistered record";
    it = reg.emplace(type, std::move(table)).first;
  }
  return it->second.get();
}

// The As accessors return these by reference when the kind does not match, so they never hand back
// a dangling reference.
const std::string kEmptyString;
const qor::Time kZeroTime;
const List kEmptyList;
const Map kEmptyMap;

}  // namespace

// T must be one of the variant's alternatives; the Rep is built once and then shared as const.
template <typename T>
Value Value::Make(Kind kind, Width width, T data) {
  auto rep = std::make_shared<Rep>();
  rep->kind = kind;
  rep->width = width;
  rep->data = std::move(data);
  Value v;
  v.rep_ = std::move(rep);
  return v;
}

Value Value::Bool(bool b) { return Make(Kind::Bool, Width::Native, b); }

// Narrows to the declared width before storing, so Int(300, W8) stores 44 and Int(200, W8) stores
// -56.
Value Value::Int(int64_t i, Width w) {
  switch (w) {
    case Width::W8: i = static_cast<int8_t>(i); break;
    case Width::W16: i = static_cast<int16_t>(i); break;
    case Width::W32: i = static_cast<int32_t>(i); break;
    default: break;
  }
  return Make(Kind::Int, w, i);
}

// The same wrapping for unsigned values: Uint(300, W8) stores 44.
Value Value::Uint(uint64_t u, Width w) {
  switch (w) {
    case Width::W8: u = static_cast<uint8_t>(u); break;
    case Width::W16: u = static_cast<uint16_t>(u); break;
    case Width::W32: u = static_cast<uint32_t>(u); break;
    default: break;
  }
  return Make(Kind::Uint, w, u);
}

// W32 rounds the value to float precision. Any other width, Native included, is recorded as W64,
// so a float only ever has one of these two widths.
Value Value::Float(double f, Width w) {
  if (w == Width::W32) {
    f = static_cast<float>(f);
  } else {
    w = Width::W64;
  }
  return Make(Kind::Float, w, f);
}

Value Value::String(std::string s) { return Make(Kind::String, Width::Native, std::move(s)); }

Value Value::TimeValue(qor::Time t) { return Make(Kind::Time, Width::Native, std::move(t)); }

Value Value::ListOf(List items) { return Make(Kind::List, Width::Native, std::move(items)); }

Value Value::MapOf(Map items) { return Make(Kind::Map, Width::Native, std::move(items)); }

Value Value::MakeRecord(std::shared_ptr<const void> object, const RecordType* type) {
  return Make(Kind::Record, Width::Native, RecordRef{std::move(object), type});
}

// An unregistered type yields the placeholder named "unregistered record", not null.
const RecordType* Value::FindRecordType(std::type_index type) {
  std::lock_guard l(RegistryMutex());
  return Entry(type);
}

// Merges rather than replaces: the name is overwritten, each given member is inserted or
// overwritten, and members not in table stay.
void RegisterRecordType(std::type_index type, RecordType table) {
  std::lock_guard l(RegistryMutex());
  RecordType* entry = Entry(type);
  entry->name = std::move(table.name);
  for (auto& [name, get] : table.members) entry->members.insert_or_assign(name, std::move(get));
}

Value::Kind Value::kind() const { return rep_ ? rep_->kind : Kind::Nil; }
Value::Width Value::width() const { return rep_ ? rep_->width : Width::Native; }

// A record with a null object counts as nil here, even though kind() still reports Record.
bool Value::IsNil() const {
  if (!rep_) return true;
  if (rep_->kind == Kind::Record) return std::get<RecordRef>(rep_->data).object == nullptr;
  return rep_->kind == Kind::Nil;
}

// Every non-bool kind reads as false instead of failing; the other accessors likewise fall back to
// zero or empty.
bool Value::AsBool() const { return kind() == Kind::Bool && std::get<bool>(rep_->data); }

// A uint above INT64_MAX wraps to a negative number. A float saturates at the int64 bounds (the
// literal is exactly 2^63), NaN gives 0, and anything else truncates toward zero: 2.9 gives 2,
// -2.9 gives -2.
int64_t Value::AsInt() const {
  switch (kind()) {
    case Kind::Int: return std::get<int64_t>(rep_->data);
    case Kind::Uint: return static_cast<int64_t>(std::get<uint64_t>(rep_->data));
    case Kind::Float: {
      double f = std::get<double>(rep_->data);
      if (std::isnan(f)) return 0;
      if (f >= 9223372036854775807.0) return INT64_MAX;
      if (f <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(f);
    }
    default: return 0;
  }
}

// A negative int wraps modulo 2^64, so -1 gives 18446744073709551615. Floats go through AsInt
// first, so -2.5 becomes -2 and then 18446744073709551614.
uint64_t Value::AsUint() const {
  switch (kind()) {
    case Kind::Int: return static_cast<uint64_t>(std::get<int64_t>(rep_->data));
    case Kind::Uint: return std::get<uint64_t>(rep_->data);
    case Kind::Float: return static_cast<uint64_t>(AsInt());
    default: return 0;
  }
}

// Integers above 2^53 lose precision in the conversion.
double Value::AsFloat() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<int64_t>(rep_->data));
    case Kind::Uint: return static_cast<double>(std::get<uint64_t>(rep_->data));
    case Kind::Float: return std::get<double>(rep_->data);
    default: return 0;
  }
}

const std::string& Value::AsString() const {
  return kind() == Kind::String ? std::get<std::string>(rep_->data) : kEmptyString;
}
const qor::Time& Value::AsTime() const {
  return kind() == Kind::Time ? std::get<qor::Time>(rep_->data) : kZeroTime;
}
const List& Value::AsList() const { return kind() == Kind::List ? std::get<List>(rep_->data) : kEmptyList; }
const Map& Value::AsMap() const { return kind() == Kind::Map ? std::get<Map>(rep_->data) : kEmptyMap; }

const void* Value::RecordObject() const {
  return kind() == Kind::Record ? std::get<RecordRef>(rep_->data).object.get() : nullptr;
}
const RecordType* Value::RecordTypeOf() const {
  return kind() == Kind::Record ? std::get<RecordRef>(rep_->data).type : nullptr;
}

// -0.0 compares equal to 0 and so is false, while NaN compares unequal and so is true.
bool Value::Truth() const {
  switch (kind()) {
    case Kind::Nil: return false;
    case Kind::Bool: return AsBool();
    case Kind::Int: return AsInt() != 0;
    case Kind::Uint: return AsUint() != 0;
    case Kind::Float: return AsFloat() != 0;
    case Kind::String: return !AsString().empty();
    case Kind::Time: return true;
    case Kind::List: return !AsList().empty();
    case Kind::Map: return !AsMap().empty();
    case Kind::Record: return RecordObject() != nullptr;
  }
  return false;
}

namespace {

// Uses TypeName, so an Int of width W32 is reported as "int32" and a record by its registered
// name.
Status WrongType(const char* want, const Value& got) {
  return Status::Error(std::string("wrong type for value; expected ") + want + "; got " +
                       internal::TypeName(got));
}

}  // namespace

// For example "wrong number of args: want 2 got 3".
Status CheckArgCount(const std::vector<Value>& args, size_t want) {
  if (args.size() == want) return Status::OK();
  return Status::Error("wrong number of args: want " + std::to_string(want) + " got " +
                       std::to_string(args.size()));
}

// Any signed width passes, and an unsigned value passes only up to INT64_MAX. Floats are refused
// even when whole, unlike in ArgDouble.
Result<int64_t> ArgInt64(const Value& v) {
  if (v.kind() == Value::Kind::Int) return v.AsInt();
  if (v.kind() == Value::Kind::Uint && v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.AsUint());
  }
  return WrongType("int64", v);
}

Result<double> ArgDouble(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: return v.AsFloat();
    default: return WrongType("float64", v);
  }
}

// Strings and times below are strict: nothing converts to them.
Result<std::string> ArgString(const Value& v) {
  if (v.kind() == Value::Kind::String) return v.AsString();
  return WrongType("string", v);
}

Result<qor::Time> ArgTime(const Value& v) {
  if (v.kind() == Value::Kind::Time) return v.AsTime();
  return WrongType("time", v);
}

namespace internal {

// Native integers print as "int" or "uint"; sized ones append their bit count, so Uint with W16
// gives "uint16".
std::string TypeName(const Value& v) {
  auto sized = [&](const char* base) {
    switch (v.width()) {
      case Value::Width::W8: return std::string(base) + "8";
      case Value::Width::W16: return std::string(base) + "16";
      case Value::Width::W32: return std::string(base) + "32";
      case Value::Width::W64: return std::string(base) + "64";
      case Value::Width::Native: return std::string(base);
    }
    return std::string(base);
  };
  switch (v.kind()) {
    case Value::Kind::Nil: return "nil";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return sized("int");
    case Value::Kind::Uint: return sized("uint");
    case Value::Kind::Float: return v.width() == Value::Width::W32 ? "float32" : "float64";
    case Value::Kind::String: return "string";
    case Value::Kind::Time: return "time";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
    case Value::Kind::Record: return v.RecordTypeOf() ? v.RecordTypeOf()->name : "record";
  }
  return "nil";
}

// std::to_chars with no precision gives the shortest digits that read back as the same value. For
// W32 this is done at float precision, so a float32 0.1 prints "0.1". The code then re-lays the
// digits itself.
std::string FormatFloat(double v, Value::Width w) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r =
      w == Value::Width::W32
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  // sci is [-]d[.ddd]e(+|-)dd: collect the digits and the exponent.
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // Skips a '+' sign, which from_chars does not accept, and reads the exponent after the 'e'.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // An exponent below -4 or at least 6 stays in exponent form with two or more exponent digits:
  // 1234567 prints "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
  }
  // 1500 has digits "15" and exp 3, so dp is 4 and it pads to "1500". 0.00012 has exp -4, so dp is
  // -3 and it prints "0." + "000" + "12". 3.25 splits at dp 1.
  int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0." + std::string(-dp, '0') + digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits + std::string(dp - digits.size(), '0');
  } else {
    out += digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

// Appends the nanoseconds as nine digits with trailing zeros cut (120000000 gives ".12"). It then
// adds the offset as sign, hours and minutes, so an offset of -18000 seconds gives " -0500 ",
// followed by the zone name.
std::string FormatTime(const qor::Time& t) {
  std::string out = t.Format("2006-01-02 15:04:05");
  if (int ns = t.Nanosecond(); ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  qor::Zone::Info zone = t.ZoneInfo();
  int off = zone.offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, " %c%02d%02d ", off < 0 ? '-' : '+', std::abs(off) / 3600,
                std::abs(off) / 60 % 60);
  return out + buf + zone.name;
}

// A list prints as "[a b]" and a map as "map[k:v k:v]" in the map's sorted key order, each part
// formatted by item. Empty ones give "[]" or "map[]", and any other kind gives "".
std::string FormatItems(const Value& v, const std::function<std::string(const Value&)>& item) {
  std::string out;
  bool first = true;
  if (v.kind() == Value::Kind::List) {
    for (const Value& e : v.AsList()) {
      out += first ? "[" : " ";
      first = false;
      out += item(e);
    }
    return first ? "[]" : out + "]";
  }
  if (v.kind() == Value::Kind::Map) {
    for (const auto& [key, e] : v.AsMap()) {
      out += first ? "map[" : " ";
      first = false;
      out += item(Value::String(key)) + ":" + item(e);
    }
    return first ? "map[]" : out + "]";
  }
  return out;
}

namespace {

// depth counts the records around v: a record inside another prints only
// its String member or its type name, so cycles between records end.
std::string FormatAt(const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Nil: return "<nil>";
    case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Uint: return std::to_string(v.AsUint());
    case Value::Kind::Float: return FormatFloat(v.AsFloat(), v.width());
    case Value::Kind::String: return v.AsString();
    case Value::Kind::Time: return FormatTime(v.AsTime());
    case Value::Kind::List:
    case Value::Kind::Map:
      // Lists and maps leave depth unchanged, so a record inside a top-level list still prints in
      // full.
      return FormatItems(v, [depth](const Value& item) { return FormatAt(item, depth); });
    case Value::Kind::Record: {
      const void* object = v.RecordObject();
      const RecordType* type = v.RecordTypeOf();
      if (object == nullptr) return "<nil>";
      // A record with a String member prints as that text.
      if (auto it = type->members.find("String"); it != type->members.end()) {
        return FormatAt(it->second(object), depth + 1);
      }
      // A nested record without a String member shows only its type name, for example "<Mailbox>".
      if (depth > 0) return "<" + type->name + ">";
      std::string out = "{";
      bool first = true;
      // Prints member values only, in sorted member-name order and separated by blanks, for
      // example "{box true}". Each getter runs against the object at print time.
      for (const auto& [name, get] : type->members) {
        if (!first) out += " ";
        first = false;
        out += FormatAt(get(object), depth + 1);
      }
      return out + "}";
    }
  }
  return "";
}

}  // namespace

// Printing starts at depth 0, so only the outermost record prints its members.
std::string FormatValue(const Value& v) { return FormatAt(v, 0); }

}  // namespace internal
}  // namespace qor::tmpl
