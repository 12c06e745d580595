/*
 * Works on bytes through string_view. The front white-space test reads ASCII blanks and fixed
 * UTF-8 sequences, and the back test reuses it on the last one to three bytes. Form decoding
 * splits the text and percent-decodes it without checking that the result is valid UTF-8.
 */
#include "web/text.h"

#include <cctype>

#include "core/ascii.h"
#include "core/whole_number.h"
#include "tmpl/template.h"

namespace qor::web {

namespace {

// Length of the white-space character at the start (front) or end (back)
// of s, 0 when there is none.
size_t SpaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  // '\t' to '\r' are the byte values 9 to 13: tab, line feed, vertical tab, form feed and carriage
  // return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
      starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
    return 3;
  }
  // Reading s[2] needs the size check first, because starts alone does not guard that index.
  if (s.size() >= 3 && starts("\xE2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

size_t SpaceAtBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    // A tail counts only when the front test consumes all of it, so a lone trailing byte of a
    // longer sequence does not match.
    if (SpaceAtFront(tail) == n) return n;
  }
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must be present: for "a%4" (size 3) at i = 1, 3 >= 3 rejects the text.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Each end is trimmed again and again until its test fails, so a text made only of spaces ends
// empty.
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (size_t n = SpaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t value = 0;
  if (qor::ParseInt64(s, &value) != WholeNumber::kOk) return std::nullopt;
  return value;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && AsciiLower(a) == AsciiLower(b); }

std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs are skipped, and a pair without "=" gets an empty value: "a=1&&b" gives (a, 1)
    // and (b, "").
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string EscapeURLPath(std::string_view path) {
  std::string out;
  // Empty segments are kept, so leading, trailing and doubled slashes come through unchanged.
  while (true) {
    size_t slash = path.find('/');
    out += tmpl::PathEscape(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

}  // namespace qor::web
