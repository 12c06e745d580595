/*
 * Implements Format. FormatEach scans a format text and parses each verb's flags, width, precision
 * and letter into a FormatSpec, then asks a render callback for the text. FormatArgs supplies
 * Render, which dispatches on the verb and the argument kind. Integers go through IntegerVerb,
 * floating point goes through snprintf in FormatDoubleAsC, and widths are applied by Pad, counting
 * in bytes or characters. A verb that does not fit its argument yields "%!verb(type=value)" from
 * Bad instead of failing.
 */
#include "core/format.h"

#include <algorithm>
#include <cstdio>

namespace qor {
namespace {

using Spec = FormatSpec;

// body padded to spec.width as the PadToWidthIn... functions say, length
// being its width as they count it.
std::string Pad(std::string body, size_t length, const Spec& spec, bool zero_ok, size_t zero_after) {
  // For example, width 6 and body "-42" (length 3) give a fill of 3: "-42   " with '-', "-00042"
  // with '0', zero_ok and zero_after 1, and "   -42" otherwise. '-' wins over '0'.
  if (spec.width < 0 || length >= static_cast<size_t>(spec.width)) return body;
  size_t fill = spec.width - length;
  if (spec.minus) return body + std::string(fill, ' ');
  if (spec.zero && zero_ok) return body.substr(0, zero_after) + std::string(fill, '0') + body.substr(zero_after);
  return std::string(fill, ' ') + body;
}

// The number of characters of s: its bytes that do not continue a UTF-8
// sequence.
size_t CharacterCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx, so this counts sequence starts: "é" (two bytes)
    // counts as 1, and a stray byte counts as one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// 'd' and any other letter fall back to base 10. 'O' always gets "0o"; 'b' never gets a prefix.
std::string IntegerVerb(bool negative, uint64_t magnitude, const Spec& spec) {
  int base = 10;
  const char* digits = "0123456789abcdef";
  std::string prefix;
  switch (spec.verb) {
    case 'b': base = 2; break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      digits = "0123456789ABCDEF";
      if (spec.sharp) prefix = "0X";
      break;
    default: break;
  }
  std::string num;
  // The do-while writes "0" for zero. Digits are prepended least significant first, so 255 in base
  // 16 becomes "f", then "ff".
  do {
    num.insert(num.begin(), digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  // Precision is the least number of digits: %.5d of 42 gives "00042", and %.0d of 0 gives no
  // digits at all.
  if (spec.precision >= 0) {
    if (spec.precision == 0 && num == "0") num.clear();
    if (num.size() < static_cast<size_t>(spec.precision)) num.insert(0, spec.precision - num.size(), '0');
  }
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Zero padding applies only without a precision and goes after the sign and prefix: %#08x of 255
  // pads "0xff" to "0x0000ff".
  std::string body = sign + prefix + num;
  // Every character of the text is one byte.
  return PadToWidthInBytes(body, spec, spec.precision < 0, sign.size() + prefix.size());
}

// The bare text of a value, used by %s and %v and inside Bad; doubles use %g, so 0.5 gives "0.5".
std::string Plain(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kInt: return std::to_string(a.i);
    case FormatArg::Kind::kUint: return std::to_string(a.u);
    case FormatArg::Kind::kBool: return a.b ? "true" : "false";
    case FormatArg::Kind::kDouble: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    case FormatArg::Kind::kText: return std::string(a.text);
  }
  return {};
}

std::string TypeName(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kInt: return "int";
    case FormatArg::Kind::kUint: return "uint";
    case FormatArg::Kind::kDouble: return "float64";
    case FormatArg::Kind::kBool: return "bool";
    case FormatArg::Kind::kText: return "string";
  }
  return {};
}

// For example, %d of "abc" gives "%!d(string=abc)".
std::string Bad(char verb, const FormatArg& a) {
  return std::string("%!") + verb + "(" + TypeName(a) + "=" + Plain(a) + ")";
}

// Picks the overload by kind, so an unsigned value above the int64 range keeps its magnitude.
std::string Integer(const FormatArg& a, const Spec& spec) {
  return a.kind == FormatArg::Kind::kUint ? FormatIntegerVerb(a.u, spec) : FormatIntegerVerb(a.i, spec);
}

std::string Render(const Spec& spec, const FormatArg& a) {
  bool is_int = a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint;
  switch (spec.verb) {
    case 'v':
    case 's': {
      std::string s = Plain(a);
      // For text, precision caps the length in bytes: %.3s of "abcdef" gives "abc".
      if (a.kind == FormatArg::Kind::kText && spec.precision >= 0 &&
          static_cast<int>(s.size()) > spec.precision)
        s.resize(spec.precision);
      return PadToWidthInBytes(std::move(s), spec, false);
    }
    case 'd':
      if (!is_int) return Bad('d', a);
      return Integer(a, spec);
    case 'x':
    case 'X':
      if (is_int) return Integer(a, spec);
      if (a.kind == FormatArg::Kind::kText) {
        return PadToWidthInBytes(HexOfBytes(a.text, spec.verb == 'X'), spec, false);
      }
      return Bad(spec.verb, a);
    case 'q':
      if (a.kind != FormatArg::Kind::kText) return Bad('q', a);
      return PadToWidthInBytes(QuoteText(a.text), spec, false);
    case 't':
      if (a.kind != FormatArg::Kind::kBool) return Bad('t', a);
      return PadToWidthInBytes(a.b ? "true" : "false", spec, false);
    case 'c':
      if (!is_int) return Bad('c', a);
      return PadToWidthInBytes(std::string(1, static_cast<char>(a.i)), spec, false);
    case 'f':
    case 'g': {
      if (a.kind != FormatArg::Kind::kDouble) return Bad(spec.verb, a);
      std::string s = FormatDoubleAsC(a.d, spec);
      // An snprintf failure comes back as empty text and is then shown as Bad.
      return s.empty() ? Bad(spec.verb, a) : s;
    }
    default:
      return Bad(spec.verb, a);
  }
}

}  // namespace

std::string FormatEach(std::string_view format, size_t arg_count,
                       const std::function<std::string(const FormatSpec&, size_t)>& render,
                       const std::function<std::string(size_t)>& describe) {
  std::string out;
  // The reservation is only an estimate; each rendered verb may need more or less room.
  out.reserve(format.size() + 16 * arg_count);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    FormatSpec spec;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      // Flags may come in any order and may repeat; the first other byte ends them.
      if (format[j] == '-') spec.minus = true;
      else if (format[j] == '0') spec.zero = true;
      else if (format[j] == '+') spec.plus = true;
      else if (format[j] == '#') spec.sharp = true;
      else if (format[j] == ' ') spec.space = true;
      else break;
    }
    // Widths and precisions are capped so that a format cannot ask for a
    // huge allocation.
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      // Width starts at -1 (absent), so the first digit begins from 0. Each step is capped, so
      // "%99999999d" gets width 1000000.
      spec.width = std::min((spec.width < 0 ? 0 : spec.width) * 10 + (format[j] - '0'), kMaxFormatWidth);
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      // A '.' without digits sets precision 0, as in "%.f".
      spec.precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        spec.precision = std::min(spec.precision * 10 + (format[j] - '0'), kMaxFormatWidth);
        ++j;
      }
    }
    // A format that ends after '%' or inside a spec writes %!(NOVERB) and stops the scan.
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    // i moves to the verb letter; the loop's ++i resumes after it.
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // The verb is still consumed from the format, so later verbs also show MISSING.
    if (next >= arg_count) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += render(spec, next++);
  }
  // Each unused argument is listed as type=value, comma-separated.
  if (next < arg_count) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < arg_count; ++k) {
      if (k > next) out += ", ";
      out += describe(k);
    }
    out += ")";
  }
  return out;
}

std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  return FormatEach(
      format, args.size(), [&args](const FormatSpec& spec, size_t n) { return Render(spec, args[n]); },
      [&args](size_t n) { return TypeName(args[n]) + "=" + Plain(args[n]); });
}

std::string PadToWidthInBytes(std::string body, const FormatSpec& spec, bool zero_ok, size_t zero_after) {
  size_t length = body.size();
  return Pad(std::move(body), length, spec, zero_ok, zero_after);
}

std::string PadToWidthInCharacters(std::string body, const FormatSpec& spec, bool zero_ok, size_t zero_after) {
  size_t length = CharacterCount(body);
  return Pad(std::move(body), length, spec, zero_ok, zero_after);
}

// 0 - uint64 gives the magnitude without signed overflow: INT64_MIN becomes 9223372036854775808.
std::string FormatIntegerVerb(int64_t v, const FormatSpec& spec) {
  // The magnitude of the smallest int64 is taken without overflow.
  return IntegerVerb(v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), spec);
}

std::string FormatIntegerVerb(uint64_t v, const FormatSpec& spec) { return IntegerVerb(false, v, spec); }

std::string FormatDoubleAsC(double v, const FormatSpec& spec) {
  // Rebuilds a C format from spec; for example, width 8, precision 2 and verb f give "%8.2f".
  std::string fmt = "%";
  if (spec.minus) fmt += '-';
  if (spec.plus) fmt += '+';
  if (spec.space) fmt += ' ';
  if (spec.sharp) fmt += '#';
  if (spec.zero) fmt += '0';
  if (spec.width >= 0) fmt += std::to_string(spec.width);
  if (spec.precision >= 0) {
    fmt += '.';
    fmt += std::to_string(spec.precision);
  }
  fmt += spec.verb;
  char buf[512];
  // snprintf returns the length it needed. Text that does not fit 512 bytes, which widths up to
  // 1000000 allow, is written again into a buffer of n+1 bytes for the NUL and then trimmed to n.
  int n = std::snprintf(buf, sizeof buf, fmt.c_str(), v);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return buf;
  std::string big(n + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt.c_str(), v);
  big.resize(n);
  return big;
}

std::string HexOfBytes(std::string_view text, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(2 * text.size());
  for (unsigned char c : text) {
    // High nibble first: 'A' (0x41) gives "41".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void AppendEscapingControl(std::string& out, unsigned char c, bool upper_hex) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  // Printable ASCII and every byte from 0x80 up pass through; other C0 bytes and DEL become \xNN,
  // so 0x1b gives "\x1b".
  if (c >= 0x20 && c != 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  const char* digits = upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 15];
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // The backslash goes before the byte itself, so a quote becomes \".
    if (c == '"' || c == '\\') out += '\\';
    AppendEscapingControl(out, c, false);
  }
  return out + "\"";
}

}  // namespace qor
