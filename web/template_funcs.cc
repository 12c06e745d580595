/*
 * Builds the name-to-function map that the templates call, plus the formatting and path operations
 * behind some entries. Fixed wraps each body so that the argument count is checked before any
 * argument is read, and StringToString adapts a plain string operation to that shape. Sizes and
 * rates share Ladder's steps of 1024 and the two-decimal Fixed2. Elapsed and ElapsedFromNow feed
 * SimpleTime with milliseconds. Each call of TemplateFunctions builds a new map.
 */
#include "web/template_funcs.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "core/app.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/format.h"
#include "core/html_escape.h"
#include "core/languages.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "web/page_framework.h"

namespace qor::web {

using tmpl::Value;

namespace {

// ---- Helpers ---------------------------------------------------------------

// v with two decimals and the unit; infinities and NaN read "+Inf",
// "-Inf" and "NaN".
std::string Fixed2(double v, const std::string& unit) {
  // NaN is tested first because it fails every comparison. It also never passes the ladder's v <
  // 1024 test, so TransferRate of NaN reads "NaNPB/s", while -Inf stops at the first test and
  // reads "-Infbytes/s".
  if (std::isnan(v)) return "NaN" + unit;
  if (std::isinf(v)) return (v > 0 ? "+Inf" : "-Inf") + unit;
  // The largest finite double prints about 309 integer digits, so 512 bytes hold any %.2f result.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf + unit;
}

// The ladder of FileSize and TransferRate: v is already in the first unit
// above bytes; each step divides by 1024.
std::string Ladder(double v, const char* suffix) {
  // Example: 1536 bytes enter as 1.5, which is under 1024 and gives "1.50KB". A value still 1024
  // or more after the TB step is printed in PB with no further limit.
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  for (const char* unit : kUnits) {
    if (v < 1024) return Fixed2(v, std::string(unit) + suffix);
    v = v * (1.0 / 1024);
  }
  return Fixed2(v, std::string("PB") + suffix);
}

std::string ElapsedText(const Time& from, const Time& to) {
  // A to that lies before from gives a negative count, which SimpleTime prints unscaled: -5000 ms
  // reads "-5000ms".
  int64_t ms = to.Sub(from).count() / 1000000;  // truncated toward zero
  return SimpleTime(Value::Int(ms, Value::Width::W64));
}

// Wraps a function of fixed arity whose arguments are converted first.
template <typename F>
tmpl::Function Fixed(size_t arity, F body) {
  // The count is checked before body runs, so the bodies index args up to arity - 1 without checks
  // of their own.
  return [arity, body](const std::vector<Value>& args) -> Result<Value> {
    if (Status s = tmpl::CheckArgCount(args, arity); !s.ok()) return s;
    return body(args);
  };
}

// A function of one string argument returning a string.
tmpl::Function StringToString(std::string (*op)(std::string_view)) {
  return Fixed(1, [op](const std::vector<Value>& args) -> Result<Value> {
    Result<std::string> s = tmpl::ArgString(args[0]);
    if (!s.ok()) return s.status();
    return Value::String(op(*s));
  });
}

Result<Value> Abs(const std::vector<Value>& args) {
  const Value& v = args[0];
  // Any other kind, and -0.0 (which is not below zero), comes back unchanged.
  if (v.kind() == Value::Kind::Int && v.AsInt() < 0) {
    // Negation wraps in the value's own width: int8 -128 stays -128.
    return Value::Int(static_cast<int64_t>(0 - static_cast<uint64_t>(v.AsInt())), v.width());
  }
  if (v.kind() == Value::Kind::Float && v.AsFloat() < 0) return Value::Float(-v.AsFloat(), v.width());
  return v;
}

Result<Value> AddSub(const std::vector<Value>& args, bool add) {
  Result<int64_t> a = tmpl::ArgInt64(args[0]);
  if (!a.ok()) return a.status();
  Result<int64_t> b = tmpl::ArgInt64(args[1]);
  if (!b.ok()) return b.status();
  // Unsigned arithmetic wraps instead of overflowing a signed type: Add of the int64 maximum and 1
  // gives the int64 minimum.
  uint64_t ua = static_cast<uint64_t>(*a), ub = static_cast<uint64_t>(*b);
  return Value::Int(static_cast<int64_t>(add ? ua + ub : ua - ub));
}

std::string ClientVersion() {
  std::string text = ClientName();
  std::string pending;
  {
    // The guard from ReadRecords lives only inside the braces, so NewVersion is copied under it
    // and the text is built after it is gone.
    auto l = ReadRecords();
    pending = appInfo.NewVersion;
  }
  if (!pending.empty()) text += Format(" %s %s", LanguageForID("VersionPending"), pending);
  return text;
}

std::string HostName() {
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string SimpleTime(const Value& v) {
  int64_t ms;
  // Any kind other than Int and Float falls to -1, which prints as "-1ms".
  if (v.kind() == Value::Kind::Int) {
    ms = v.AsInt();
  } else if (v.kind() == Value::Kind::Float) {
    ms = v.AsInt();  // truncated toward zero, saturating
  } else {
    ms = -1;
  }
  // Each unit truncates the one before it, a month counts 30 days and a year 12 such months.
  // Example: 90061000 ms gives 90061 s, then 1501 min, then 25 h, then 1 day, so "1dia".
  if (ms < 1000) return std::to_string(ms) + "ms";
  int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + "s";
  int64_t m = s / 60;
  if (m < 60) return std::to_string(m) + "min";
  int64_t h = m / 60;
  if (h < 24) return std::to_string(h) + "h";
  int64_t d = h / 24;
  if (d < 30) return std::to_string(d) + (d == 1 ? "dia" : "dias");
  int64_t mo = d / 30;
  if (mo < 12) return std::to_string(mo) + (mo == 1 ? "mês" : "meses");
  int64_t y = mo / 12;
  return std::to_string(y) + (y == 1 ? "ano" : "anos");
}

std::string FileSize(int64_t n) {
  // A negative n is below 1024 and prints as plain bytes, such as "-5bytes".
  if (n < 1024) return std::to_string(n) + "bytes";
  return Ladder(static_cast<double>(n) * (1.0 / 1024), "");
}

std::string TransferRate(double r) {
  if (r < 1024) return Fixed2(r, "bytes/s");
  return Ladder(r * (1.0 / 1024), "/s");
}

std::vector<std::string> SplitFilePath(std::string_view path) {
  std::string clean = Clean(path);
  // Any other cleaned path is non-empty, so reading clean[0] stays in range.
  if (clean == "/" || clean == ".") return {clean};
  std::vector<std::string> out;
  bool absolute = clean[0] == '/';
  if (absolute) out.push_back("/");
  // Each prefix of the cleaned path that ends at a separator or at its end.
  for (size_t i = 1; i <= clean.size(); ++i) {
    // Starting at 1 keeps an absolute path from adding an empty prefix: "/a/b" adds "/a" at i = 2
    // and "/a/b" at i = 4.
    if (i == clean.size() || clean[i] == '/') out.push_back(clean.substr(0, i));
  }
  return out;
}

std::string PathBase(std::string_view p) {
  std::string base = Base(p);
  if (base == "/" || base == "\\") return std::string(p);
  return base;
}


tmpl::FunctionMap TemplateFunctions() {
  using Args = std::vector<Value>;
  tmpl::FunctionMap f;
  f["Abs"] = Fixed(1, Abs);
  f["SimpleTime"] = Fixed(1, [](const Args& a) -> Result<Value> { return Value::String(SimpleTime(a[0])); });
  f["Elapsed"] = Fixed(2, [](const Args& a) -> Result<Value> {
    Result<Time> from = tmpl::ArgTime(a[0]);
    if (!from.ok()) return from.status();
    Result<Time> to = tmpl::ArgTime(a[1]);
    if (!to.ok()) return to.status();
    return Value::String(ElapsedText(*from, *to));
  });
  f["ElapsedFromNow"] = Fixed(1, [](const Args& a) -> Result<Value> {
    Result<Time> t = tmpl::ArgTime(a[0]);
    if (!t.ok()) return t.status();
    // A zero time gives empty text instead of the time elapsed since the zero time.
    if (t->IsZero()) return Value::String("");
    return Value::String(ElapsedText(*t, Now()));
  });
  f["Date"] = Fixed(0, [](const Args&) -> Result<Value> { return Value::TimeValue(Now()); });
  f["Add"] = Fixed(2, [](const Args& a) { return AddSub(a, true); });
  f["Sub"] = Fixed(2, [](const Args& a) { return AddSub(a, false); });
  f["Escape"] = StringToString(EscapeHTML);
  f["URLPathEscape"] = StringToString(tmpl::PathEscape);
  f["URLQueryEscape"] = StringToString(tmpl::QueryEscape);
  f["FileSize"] = Fixed(1, [](const Args& a) -> Result<Value> {
    Result<int64_t> n = tmpl::ArgInt64(a[0]);
    if (!n.ok()) return n.status();
    return Value::String(FileSize(*n));
  });
  f["ClientVersion"] = Fixed(0, [](const Args&) -> Result<Value> { return Value::String(ClientVersion()); });
  f["SplitFilePath"] = Fixed(1, [](const Args& a) -> Result<Value> {
    Result<std::string> p = tmpl::ArgString(a[0]);
    if (!p.ok()) return p.status();
    tmpl::List list;
    for (std::string& e : SplitFilePath(*p)) list.push_back(Value::String(std::move(e)));
    return Value::ListOf(std::move(list));
  });
  f["PathBase"] = StringToString([](std::string_view p) { return PathBase(p); });
  f["TransferRate"] = Fixed(1, [](const Args& a) -> Result<Value> {
    Result<double> r = tmpl::ArgDouble(a[0]);
    if (!r.ok()) return r.status();
    return Value::String(TransferRate(*r));
  });
  f["PathSeparator"] = Fixed(0, [](const Args&) -> Result<Value> { return Value::String("/"); });
  f["ApplicationPath"] = Fixed(0, [](const Args&) -> Result<Value> { return Value::String(appPath); });
  f["LanguageForID"] = StringToString(LanguageForID);
  f["Plataform"] = Fixed(0, [](const Args&) -> Result<Value> {
    return Value::String(std::string(kBuildOS) + " " + kBuildArch);
  });
  f["Path"] = StringToString(ExpandPath);
  f["HostName"] = Fixed(0, [](const Args&) -> Result<Value> { return Value::String(HostName()); });
  f["Lower"] = StringToString(UnicodeLower);
  f["Uppder"] = StringToString(UnicodeUpper);
  f["Contains"] = Fixed(2, [](const Args& a) -> Result<Value> {
    Result<std::string> s = tmpl::ArgString(a[0]);
    if (!s.ok()) return s.status();
    Result<std::string> sub = tmpl::ArgString(a[1]);
    if (!sub.ok()) return sub.status();
    // Both sides are lowercased with UnicodeLower, so the match ignores case. An empty sub always
    // matches, because find of "" returns 0.
    return Value::Bool(UnicodeLower(*s).find(UnicodeLower(*sub)) != std::string::npos);
  });
  return f;
}

}  // namespace qor::web
