// The built-in functions of the template language and the printf-style
// formatting of values that print, printf and println share.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "core/format.h"
#include "core/html_escape.h"
#include "core/percent_encoding.h"
#include "tmpl/internal.h"

namespace qor::tmpl::internal {
namespace {

// ---- printf --------------------------------------------------------------

// Values are written with the verb pieces of core/format.h, which Format
// uses too; what templates add is how each kind of value reads, and widths
// that count characters.

using Spec = qor::FormatSpec;

// Template values are user text: widths count characters.
std::string Pad(std::string body, const Spec& spec, bool zero_ok, size_t zero_after = 0) {
  // zero_ok tells whether the zero flag may pad with zeros here, and zero_after is the number of
  // leading bytes, such as a sign, that the zeros are put after.
  return PadToWidthInCharacters(std::move(body), spec, zero_ok, zero_after);
}

// A verb that the value's kind does not take prints as %!verb(type=value) inside the output and
// the execution goes on; nil has no type name, so it reads %!verb(<nil>).
std::string BadVerb(char verb, const Value& v) {
  if (v.kind() == Value::Kind::Nil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + TypeName(v) + "=" + FormatValue(v) + ")";
}

std::string FormatFloatVerb(double f, Value::Width w, const Spec& spec) {
  // NaN and the infinities keep FormatFloat's text and are only adjusted for the sign flags.
  if (std::isnan(f) || std::isinf(f)) {
    std::string s = FormatFloat(f, w);
    // NaN takes a sign only from the plus flag. Without plus, +Inf keeps its own sign, or has it
    // replaced by a space under the space flag.
    if (spec.plus && s == "NaN") s = "+NaN";
    if (!spec.plus && s == "+Inf") s = spec.space ? " Inf" : "+Inf";
    // Zeros in front of Inf or NaN would not read as a number, so the zero flag is dropped and the
    // width pads with spaces.
    Spec no_zero = spec;
    no_zero.zero = false;
    return Pad(s, no_zero, false);
  }
  char verb = spec.verb == 'v' ? 'g' : spec.verb;
  // %v and %g without a precision use FormatFloat's shortest text at the value's own width instead
  // of C formatting; %G only uppercases the exponent letter.
  if ((verb == 'g' || verb == 'G') && spec.precision < 0) {
    std::string s = FormatFloat(f, w);
    if (verb == 'G') {
      for (char& c : s) {
        if (c == 'e') c = 'E';
      }
    }
    // sign counts the one leading byte that zero padding has to go after, so the minus or the
    // added plus stays in front of the zeros.
    size_t sign = 0;
    if (s[0] == '-') {
      sign = 1;
    } else if (spec.plus || spec.space) {
      s.insert(0, spec.plus ? "+" : " ");
      sign = 1;
    }
    return Pad(s, spec, true, sign);
  }
  Spec c_spec = spec;
  c_spec.verb = verb;
  std::string s = FormatDoubleAsC(f, c_spec);
  // An empty result from FormatDoubleAsC is taken as a verb the float cannot take.
  return s.empty() ? BadVerb(spec.verb, Value::Float(f, w)) : s;
}

std::string FormatOne(const Value& v, const Spec& spec);

// Text-like operands: strings, and times and records through their text.
std::string FormatText(const std::string& s, const Spec& spec, const Value& original) {
  // original is the value as the template passed it, so a bad verb reports the real type (a time
  // or record) and not string.
  switch (spec.verb) {
    case 'v':
    case 's': {
      std::string t = s;
      if (spec.precision >= 0) {
        // The precision counts characters too: cut before the first
        // character past it.
        size_t characters = 0, i = 0;
        for (; i < t.size(); ++i) {
          if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 &&
              characters++ == static_cast<size_t>(spec.precision))
            break;
        }
        t.resize(i);
      }
      return Pad(t, spec, true);
    }
    // %q writes the quoted form from QuoteText; %x and %X write the hex of every byte, lowercase
    // or uppercase.
    case 'q': return Pad(QuoteText(s), spec, true);
    case 'x':
    case 'X': return Pad(HexOfBytes(s, spec.verb == 'X'), spec, true);
    default: return BadVerb(spec.verb, original);
  }
}

// Each kind takes its own set of verbs, and every other pairing ends in BadVerb. Lists and maps
// format each item with the same spec through FormatItems, so a verb applies to the elements.
std::string FormatOne(const Value& v, const Spec& spec) {
  switch (v.kind()) {
    case Value::Kind::Nil:
      if (spec.verb == 'v') return Pad("<nil>", spec, false);
      return BadVerb(spec.verb, v);
    case Value::Kind::Bool:
      if (spec.verb == 'v' || spec.verb == 't') return Pad(v.AsBool() ? "true" : "false", spec, false);
      return BadVerb(spec.verb, v);
    case Value::Kind::Int:
    case Value::Kind::Uint: {
      // mag is the magnitude as unsigned. Subtracting the cast value from 0 avoids the signed
      // overflow of negation, so INT64_MIN gives 2^63.
      bool negative = v.kind() == Value::Kind::Int && v.AsInt() < 0;
      uint64_t mag = v.kind() == Value::Kind::Uint ? v.AsUint()
                     : negative                    ? 0 - static_cast<uint64_t>(v.AsInt())
                                                   : static_cast<uint64_t>(v.AsInt());
      switch (spec.verb) {
        case 'v':
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X': {
          Spec s = spec;
          if (s.verb == 'v') s.verb = 'd';
          // Digits are one byte a character: the width is the same counted
          // either way.
          return v.kind() == Value::Kind::Uint ? FormatIntegerVerb(v.AsUint(), s) : FormatIntegerVerb(v.AsInt(), s);
        }
        case 'c': {
          std::string out;
          // %c writes the code point as UTF-8; a negative value or one above 0x10FFFF becomes
          // U+FFFD.
          AppendUTF8(&out, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag));
          return Pad(out, spec, false);
        }
        // %q on an integer gives a single-quoted character literal: a single quote is escaped, a
        // double quote is not, and any other rune gets QuoteText's escaping with the surrounding
        // double quotes cut off.
        case 'q': {
          uint32_t r = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag);
          std::string out;
          if (r == '\'') {
            out = "\\'";
          } else if (r == '"') {
            out = "\"";
          } else {
            AppendUTF8(&out, r);
            out = QuoteText(out);
            out = out.substr(1, out.size() - 2);
          }
          return Pad("'" + out + "'", spec, false);
        }
        case 'U': {
          char buf[32];
          // %U prints U+ and at least four uppercase hex digits of the magnitude: 10 gives U+000A
          // and -10 gives -U+000A.
          std::snprintf(buf, sizeof buf, "U+%04" PRIX64, mag);
          return Pad(negative ? std::string("-") + buf : std::string(buf), spec, false);
        }
        default: return BadVerb(spec.verb, v);
      }
    }
    case Value::Kind::Float:
      switch (spec.verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': return FormatFloatVerb(v.AsFloat(), v.width(), spec);
        default: return BadVerb(spec.verb, v);
      }
    case Value::Kind::String: return FormatText(v.AsString(), spec, v);
    // A time is formatted as FormatTime's text and then takes the same verbs as a string.
    case Value::Kind::Time: return FormatText(FormatTime(v.AsTime()), spec, v);
    case Value::Kind::List:
    case Value::Kind::Map:
      return FormatItems(v, [&spec](const Value& item) { return FormatOne(item, spec); });
    case Value::Kind::Record:
      // A record takes only the text verbs, which are applied to its FormatValue text.
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X') {
        return FormatText(FormatValue(v), spec, v);
      }
      return BadVerb(spec.verb, v);
  }
  // Reached only for a kind that none of the cases above name.
  return "";
}

// ---- Comparison ------------------------------------------------------------

enum class Basic { kNone, kBool, kInt, kUint, kFloat, kString };

// Reduces a value to the kinds that comparisons handle directly; nil, times, lists, maps and
// records all become kNone.
Basic BasicKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return Basic::kBool;
    case Value::Kind::Int: return Basic::kInt;
    case Value::Kind::Uint: return Basic::kUint;
    case Value::Kind::Float: return Basic::kFloat;
    case Value::Kind::String: return Basic::kString;
    default: return Basic::kNone;
  }
}

const char kBadComparisonType[] = "invalid type for comparison";
const char kBadComparison[] = "incompatible types for comparison";
const char kNoComparison[] = "missing argument for comparison";

Status ArgCountAtLeast(const std::vector<Value>& args, size_t want) {
  if (args.size() >= want) return Status::OK();
  // The counts are formatted with %d, which becomes "want at least 1 got 0" for an empty call.
  return Status::Error(qor::Format("wrong number of args: want at least %d got %d", want, args.size()));
}

// Int and Uint compare by value across kinds: Int(5) equals Uint(5), and a negative int never
// equals a uint. Any other mix of basic kinds is an error, except that a nil on either side just
// makes the two unequal.
Result<bool> Equal(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  if (ka != kb) {
    if (ka == Basic::kInt && kb == Basic::kUint)
      return a.AsInt() >= 0 && static_cast<uint64_t>(a.AsInt()) == b.AsUint();
    if (ka == Basic::kUint && kb == Basic::kInt)
      return b.AsInt() >= 0 && a.AsUint() == static_cast<uint64_t>(b.AsInt());
    if (a.kind() == Value::Kind::Nil || b.kind() == Value::Kind::Nil) return false;
    return Status::Error(kBadComparison);
  }
  switch (ka) {
    case Basic::kBool: return a.AsBool() == b.AsBool();
    case Basic::kInt: return a.AsInt() == b.AsInt();
    case Basic::kUint: return a.AsUint() == b.AsUint();
    case Basic::kFloat: return a.AsFloat() == b.AsFloat();
    case Basic::kString: return a.AsString() == b.AsString();
    case Basic::kNone: break;
  }
  // Neither is a basic kind.
  if (a.kind() == Value::Kind::Nil || b.kind() == Value::Kind::Nil) return a.IsNil() && b.IsNil();
  if (a.kind() != b.kind()) return Status::Error(kBadComparison);
  switch (a.kind()) {
    case Value::Kind::Time: return a.AsTime().Equal(b.AsTime());
    case Value::Kind::Record:
      if (a.RecordTypeOf() != b.RecordTypeOf()) return Status::Error(kBadComparison);
      return a.RecordObject() == b.RecordObject();
    default: return Status::Error(qor::Format("non-comparable type %s", TypeName(a)));
  }
}

// Only ints, uints, floats and strings are ordered; bools pass the kNone check and then fail at
// the default case. In a mix of int and uint, any negative int is less than every uint.
Result<bool> Less(const Value& a, const Value& b) {
  Basic ka = BasicKind(a), kb = BasicKind(b);
  if (ka == Basic::kNone || kb == Basic::kNone) return Status::Error(kBadComparisonType);
  if (ka != kb) {
    if (ka == Basic::kInt && kb == Basic::kUint)
      return a.AsInt() < 0 || static_cast<uint64_t>(a.AsInt()) < b.AsUint();
    if (ka == Basic::kUint && kb == Basic::kInt)
      return b.AsInt() >= 0 && a.AsUint() < static_cast<uint64_t>(b.AsInt());
    return Status::Error(kBadComparison);
  }
  switch (ka) {
    case Basic::kInt: return a.AsInt() < b.AsInt();
    case Basic::kUint: return a.AsUint() < b.AsUint();
    case Basic::kFloat: return a.AsFloat() < b.AsFloat();
    case Basic::kString: return a.AsString() < b.AsString();
    default: return Status::Error(kBadComparisonType);
  }
}

// eq is true as soon as the first argument equals any later one, so eq 1 2 1 is true. A comparison
// error met before a match ends the call, and arguments after a match are never compared.
Result<Value> Eq(const std::vector<Value>& args) {
  if (args.size() < 2) return Status::Error(kNoComparison);
  for (size_t i = 1; i < args.size(); ++i) {
    Result<bool> r = Equal(args[0], args[i]);
    if (!r.ok()) return r.status();
    if (*r) return Value::Bool(true);
  }
  return Value::Bool(false);
}

Result<Value> Ne(const std::vector<Value>& args) {
  if (Status s = CheckArgCount(args, 2); !s.ok()) return s;
  Result<bool> r = Equal(args[0], args[1]);
  if (!r.ok()) return r.status();
  return Value::Bool(!*r);
}

Result<Value> Lt(const std::vector<Value>& args) {
  if (Status s = CheckArgCount(args, 2); !s.ok()) return s;
  Result<bool> r = Less(args[0], args[1]);
  if (!r.ok()) return r.status();
  return Value::Bool(*r);
}

// Equal is asked only when a is not less than b; an error from either call is returned as it is.
Result<bool> LessOrEqual(const Value& a, const Value& b) {
  Result<bool> lt = Less(a, b);
  if (!lt.ok() || *lt) return lt;
  return Equal(a, b);
}

Result<Value> Le(const std::vector<Value>& args) {
  if (Status s = CheckArgCount(args, 2); !s.ok()) return s;
  Result<bool> r = LessOrEqual(args[0], args[1]);
  if (!r.ok()) return r.status();
  return Value::Bool(*r);
}

Result<Value> Gt(const std::vector<Value>& args) {
  if (Status s = CheckArgCount(args, 2); !s.ok()) return s;
  // gt is the negation of le, and ge below is the negation of lt, so they share the same kind
  // rules and errors.
  Result<bool> r = LessOrEqual(args[0], args[1]);
  if (!r.ok()) return r.status();
  return Value::Bool(!*r);
}

Result<Value> Ge(const std::vector<Value>& args) {
  if (Status s = CheckArgCount(args, 2); !s.ok()) return s;
  Result<bool> r = Less(args[0], args[1]);
  if (!r.ok()) return r.status();
  return Value::Bool(!*r);
}

// ---- Logic, length, indexing -------------------------------------------------

Result<Value> And(const std::vector<Value>& args) {
  // and returns the first argument that is false by Truth, otherwise the last one, and not a bool:
  // and 1 0 2 gives 0 and and 1 2 gives 2. or below mirrors this with the first true argument.
  if (Status s = ArgCountAtLeast(args, 1); !s.ok()) return s;
  for (const Value& v : args) {
    if (!v.Truth()) return v;
  }
  return args.back();
}

Result<Value> Or(const std::vector<Value>& args) {
  if (Status s = ArgCountAtLeast(args, 1); !s.ok()) return s;
  for (const Value& v : args) {
    if (v.Truth()) return v;
  }
  return args.back();
}

Result<Value> Not(const std::vector<Value>& args) {
  if (Status s = CheckArgCount(args, 1); !s.ok()) return s;
  return Value::Bool(!args[0].Truth());
}

// A string's length counts bytes, not characters, so len of "é" in UTF-8 is 2. A record that is
// not nil falls through to the type error.
Result<Value> Len(const std::vector<Value>& args) {
  if (Status s = CheckArgCount(args, 1); !s.ok()) return s;
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::Nil: return Status::Error("len of untyped nil");
    case Value::Kind::String: return Value::Int(static_cast<int64_t>(v.AsString().size()));
    case Value::Kind::List: return Value::Int(static_cast<int64_t>(v.AsList().size()));
    case Value::Kind::Map: return Value::Int(static_cast<int64_t>(v.AsMap().size()));
    case Value::Kind::Record:
      if (v.IsNil()) return Status::Error("len of nil pointer");
      [[fallthrough]];
    default: return Status::Error("len of type " + TypeName(v));
  }
}

// An index into a string or list of length len (cap for slicing bounds).
Result<int64_t> IndexArg(const Value& index, size_t cap) {
  int64_t x;
  switch (index.kind()) {
    case Value::Kind::Int: x = index.AsInt(); break;
    case Value::Kind::Uint:
      if (index.AsUint() > static_cast<uint64_t>(INT64_MAX))
        return Status::Error(qor::Format("index out of range: %d", index.AsUint()));
      x = static_cast<int64_t>(index.AsUint());
      break;
    case Value::Kind::Nil: return Status::Error("cannot index slice/array with nil");
    default: return Status::Error("cannot index slice/array with type " + TypeName(index));
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) return Status::Error(qor::Format("index out of range: %d", x));
  return x;
}

// Each further argument indexes into the result of the one before: index .M "a" 0 takes key a and
// then element 0 of it. A string index yields the byte as an 8-bit uint, and a missing map key
// yields nil instead of an error.
Result<Value> Index(const std::vector<Value>& args) {
  if (Status s = ArgCountAtLeast(args, 1); !s.ok()) return s;
  Value item = args[0];
  if (item.kind() == Value::Kind::Nil) return Status::Error("index of untyped nil");
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& index = args[i];
    switch (item.kind()) {
      case Value::Kind::String:
      case Value::Kind::List: {
        size_t len = item.kind() == Value::Kind::String ? item.AsString().size() : item.AsList().size();
        Result<int64_t> x = IndexArg(index, len);
        if (!x.ok()) return x.status();
        if (static_cast<size_t>(*x) == len) return Status::Error(qor::Format("index out of range: %d", *x));
        if (item.kind() == Value::Kind::String) {
          item = Value::Uint(static_cast<unsigned char>(item.AsString()[*x]), Value::Width::W8);
        } else {
          // The element is copied out first because item still holds the list that the element
          // lives in until the assignment.
          Value next = item.AsList()[*x];
          item = std::move(next);
        }
        break;
      }
      case Value::Kind::Map: {
        if (index.kind() != Value::Kind::String) {
          return Status::Error(qor::Format("value has type %s; should be string", TypeName(index)));
        }
        auto it = item.AsMap().find(index.AsString());
        Value next = it == item.AsMap().end() ? Value() : it->second;
        item = std::move(next);
        break;
      }
      case Value::Kind::Record:
        if (item.IsNil()) return Status::Error("index of nil pointer");
        [[fallthrough]];
      default:
        if (item.kind() == Value::Kind::Nil) return Status::Error("index of untyped nil");
        return Status::Error("can't index item of type " + TypeName(item));
    }
  }
  return item;
}

// Takes up to three indexes, and absent ones default to 0, len and len: slice "hello" 1 3 gives
// "el". The third index is only range-checked and must not be below the second; the result is cut
// by the first two alone.
Result<Value> Slice(const std::vector<Value>& args) {
  if (Status s = ArgCountAtLeast(args, 1); !s.ok()) return s;
  const Value& item = args[0];
  size_t n = args.size() - 1;
  if (item.kind() == Value::Kind::Nil) return Status::Error("slice of untyped nil");
  if (n > 3) return Status::Error(qor::Format("too many slice indexes: %d", n));
  size_t len;
  if (item.kind() == Value::Kind::String) {
    if (n == 3) return Status::Error("cannot 3-index slice a string");
    len = item.AsString().size();
  } else if (item.kind() == Value::Kind::List) {
    len = item.AsList().size();
  } else {
    return Status::Error("can't slice item of type " + TypeName(item));
  }
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 0; i < n; ++i) {
    Result<int64_t> x = IndexArg(args[i + 1], len);
    if (!x.ok()) return x.status();
    idx[i] = *x;
  }
  if (idx[0] > idx[1]) return Status::Error(qor::Format("invalid slice index: %d > %d", idx[0], idx[1]));
  if (n == 3 && idx[1] > idx[2])
    return Status::Error(qor::Format("invalid slice index: %d > %d", idx[1], idx[2]));
  if (item.kind() == Value::Kind::String)
    return Value::String(item.AsString().substr(idx[0], idx[1] - idx[0]));
  const List& list = item.AsList();
  return Value::ListOf(List(list.begin() + idx[0], list.begin() + idx[1]));
}

// ---- Printing and escaping -------------------------------------------------

// The text of the escaping functions' arguments: a lone string as it is,
// anything else as print would write it.
std::string EscaperText(const std::vector<Value>& args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::String) return args[0].AsString();
  return Sprint(args);
}

Result<Value> Print(const std::vector<Value>& args) { return Value::String(Sprint(args)); }
Result<Value> Println(const std::vector<Value>& args) { return Value::String(Sprintln(args)); }
Result<Value> Printf(const std::vector<Value>& args) {
  if (Status s = ArgCountAtLeast(args, 1); !s.ok()) return s;
  if (args[0].kind() != Value::Kind::String) {
    return Status::Error("wrong type for value; expected string; got " + TypeName(args[0]));
  }
  return Value::String(Sprintf(args[0].AsString(), std::vector<Value>(args.begin() + 1, args.end())));
}

Result<Value> HTMLFunc(const std::vector<Value>& args) {
  // After HTML escaping, each NUL byte is replaced with the three UTF-8 bytes of U+FFFD.
  std::string s = EscapeHTML(EscaperText(args));
  std::string out;
  for (char c : s) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return Value::String(out);
}
Result<Value> JSFunc(const std::vector<Value>& args) { return Value::String(JSEscape(EscaperText(args))); }
Result<Value> URLQueryFunc(const std::vector<Value>& args) {
  return Value::String(QueryEscape(EscaperText(args)));
}

// Runes that the js escaper writes as \uXXXX although they are not ASCII
// controls: C1 controls, non-ASCII blanks and invisible format characters.
bool JSHidden(uint32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF;
}

}  // namespace

std::string Sprintf(std::string_view format, const std::vector<Value>& args) {
  // The first callback formats argument n with its parsed spec; the second describes argument n as
  // type=value, or as <nil> for nil.
  return qor::FormatEach(
      format, args.size(), [&args](const Spec& spec, size_t n) { return FormatOne(args[n], spec); },
      [&args](size_t n) {
        if (args[n].kind() == Value::Kind::Nil) return std::string("<nil>");
        return TypeName(args[n]) + "=" + FormatValue(args[n]);
      });
}

// A space goes between two operands only when neither of them is a string: print 1 2 gives "1 2",
// while print "a" 1 gives "a1".
std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i].kind() == Value::Kind::String;
    if (i > 0 && !is_string && !prev_string) out += ' ';
    out += FormatValue(args[i]);
    prev_string = is_string;
  }
  return out;
}

// Unlike Sprint, this always puts a space between operands and ends the text with a newline.
std::string Sprintln(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatValue(args[i]);
  }
  return out + "\n";
}

std::string JSEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied unless it is an invisible rune.
    uint32_t r;
    // A byte that does not start a valid sequence (DecodeUTF8 returns 0) is copied on its own and
    // the scan moves on by one byte.
    int len = DecodeUTF8(s, i, &r);
    if (len == 0) {
      len = 1;
    } else if (JSHidden(r)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", r);
      out += buf;
      i += len;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Built once, on the first call, and shared by every later caller; it maps the eighteen names that
// templates call to their functions.
const FunctionMap& Builtins() {
  static const FunctionMap builtins = {
      {"and", And},         {"or", Or},         {"not", Not},     {"len", Len},
      {"index", Index},     {"slice", Slice},   {"print", Print}, {"printf", Printf},
      {"println", Println}, {"html", HTMLFunc}, {"js", JSFunc},   {"urlquery", URLQueryFunc},
      {"eq", Eq},           {"ne", Ne},         {"lt", Lt},       {"le", Le},
      {"gt", Gt},           {"ge", Ge},
  };
  return builtins;
}

}  // namespace qor::tmpl::internal

namespace qor::tmpl {

std::string QueryEscape(std::string_view s) { return PercentEncode(s, {}, true); }

// The second argument lists the marks that stay unescaped in a path: $&+:=@.
std::string PathEscape(std::string_view s) { return PercentEncode(s, "$&+:=@"); }

}  // namespace qor::tmpl
