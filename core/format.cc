#include "core/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace qor {
namespace {

using Spec = FormatSpec;

std::string Pad(std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) return body;
  size_t fill = spec.width - body.size();
  if (spec.minus) return body + std::string(fill, ' ');
  if (spec.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    return body.substr(0, sign) + std::string(fill, '0') + body.substr(sign);
  }
  return std::string(fill, ' ') + body;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Integer(const FormatArg& a, int base, bool upper, bool plus) {
  char buf[40];
  const char* fmt_s = base == 10 ? "%" PRId64 : (upper ? "%" PRIX64 : "%" PRIx64);
  const char* fmt_u = base == 10 ? "%" PRIu64 : (upper ? "%" PRIX64 : "%" PRIx64);
  if (a.kind == FormatArg::Kind::kUint) {
    std::snprintf(buf, sizeof buf, fmt_u, a.u);
  } else if (base != 10 && a.i < 0) {
    std::snprintf(buf + 1, sizeof buf - 1, fmt_u, static_cast<uint64_t>(-(a.i + 1)) + 1);
    buf[0] = '-';
  } else {
    std::snprintf(buf, sizeof buf, fmt_s, a.i);
  }
  std::string s = buf;
  if (plus && s[0] != '-') s = "+" + s;
  return s;
}

std::string Plain(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint: return Integer(a, 10, false, false);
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

std::string Bad(char verb, const FormatArg& a) {
  return std::string("%!") + verb + "(" + TypeName(a) + "=" + Plain(a) + ")";
}

std::string Render(const Spec& spec, const FormatArg& a) {
  bool is_int = a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint;
  switch (spec.verb) {
    case 'v':
    case 's': {
      std::string s = Plain(a);
      if (a.kind == FormatArg::Kind::kText && spec.precision >= 0 &&
          static_cast<int>(s.size()) > spec.precision)
        s.resize(spec.precision);
      return Pad(std::move(s), spec, false);
    }
    case 'd':
      if (!is_int) return Bad('d', a);
      return Pad(Integer(a, 10, false, spec.plus), spec, true);
    case 'x':
    case 'X':
      if (is_int) return Pad(Integer(a, 16, spec.verb == 'X', false), spec, true);
      if (a.kind == FormatArg::Kind::kText) {
        std::string out;
        const char* digits = spec.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        for (unsigned char c : a.text) {
          out += digits[c >> 4];
          out += digits[c & 15];
        }
        return Pad(std::move(out), spec, false);
      }
      return Bad(spec.verb, a);
    case 'q':
      if (a.kind != FormatArg::Kind::kText) return Bad('q', a);
      return Pad(Quote(a.text), spec, false);
    case 't':
      if (a.kind != FormatArg::Kind::kBool) return Bad('t', a);
      return Pad(a.b ? "true" : "false", spec, false);
    case 'c':
      if (!is_int) return Bad('c', a);
      return Pad(std::string(1, static_cast<char>(a.i)), spec, false);
    case 'f':
    case 'g': {
      double v;
      if (a.kind == FormatArg::Kind::kDouble) v = a.d;
      else return Bad(spec.verb, a);
      char buf[128];
      std::string f = std::string("%") + (spec.plus ? "+" : "") +
                      (spec.precision >= 0 ? "." + std::to_string(spec.precision) : "") + spec.verb;
      std::snprintf(buf, sizeof buf, f.c_str(), v);
      return Pad(buf, spec, true);
    }
    default:
      return std::string("%!") + spec.verb + "(" + TypeName(a) + "=" + Plain(a) + ")";
  }
}

}  // namespace

std::string FormatEach(std::string_view format, size_t arg_count,
                       const std::function<std::string(const FormatSpec&, size_t)>& render,
                       const std::function<std::string(size_t)>& describe) {
  std::string out;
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
      spec.width = std::min((spec.width < 0 ? 0 : spec.width) * 10 + (format[j] - '0'), kMaxFormatWidth);
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      spec.precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        spec.precision = std::min(spec.precision * 10 + (format[j] - '0'), kMaxFormatWidth);
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= arg_count) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    out += render(spec, next++);
  }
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

}  // namespace qor
