/*
 * Converts between code points and UTF-8 and builds three text operations on that: escaping
 * hard-to-see characters, trimming them from both ends, and case mapping. DecodeUTF8 alone decides
 * what is well formed. VisibleText, TrimInvisible and MapRunes each take ASCII bytes directly, ask
 * DecodeUTF8 for the length of anything else, and treat a result of 0 as one stray byte.
 * IsInvisible decides both what VisibleText escapes and what TrimInvisible strips, so a change to
 * it changes both.
 */
#include "core/unicode.h"

#include <cstdio>

#include "core/format.h"

namespace qor {

namespace {

// Characters outside ASCII that show as nothing, or as a blank.
bool IsInvisible(uint32_t r) {
  // Every value here is above 0x7F; callers deal with ASCII before asking, so ASCII blanks and
  // controls never reach this test.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x34F || r == 0x61C || r == 0x115F || r == 0x1160 ||
         r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
         (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0x3164 || (r >= 0xFE00 && r <= 0xFE0F) ||
         r == 0xFEFF || r == 0xFFA0 || (r >= 0xFFF0 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE0FFF);
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendEscapingControl(out, c, true);
      ++i;
      continue;
    }
    uint32_t r;
    // Only reached for a byte of 0x80 or more, so n is 0, 2, 3 or 4, never 1.
    const int n = DecodeUTF8(text, i, &r);
    char buf[16];
    // A byte that starts no well-formed sequence is escaped alone and the scan resumes at the next
    // byte, so valid bytes after it are not swallowed: C3 41 gives \xC3, then the 41 byte is
    // handled as ASCII.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
      continue;
    }
    if (IsInvisible(r)) {
      // Code points above U+FFFF need eight digits (U+E0001 gives \U000E0001); the longest escape,
      // 10 characters plus the terminator, fits in buf.
      std::snprintf(buf, sizeof buf, r > 0xFFFF ? "\\U%08X" : "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    } else {
      // Visible characters keep their original bytes rather than being encoded again.
      out.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

// The result is a view into text, valid only while text's storage lives.
std::string_view TrimInvisible(std::string_view text) {
  // Space and the bytes 0x09 to 0x0D (\t, \n, \v, \f, \r).
  auto ascii_blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // From the front: one character at a time.
  size_t begin = 0;
  while (begin < text.size()) {
    const auto c = static_cast<unsigned char>(text[begin]);
    if (c < 0x80) {
      if (!ascii_blank(c)) break;
      ++begin;
      continue;
    }
    uint32_t r;
    const int n = DecodeUTF8(text, begin, &r);
    // A byte that is not well-formed UTF-8 also ends the trim, so it is kept.
    if (n == 0 || !IsInvisible(r)) break;
    begin += static_cast<size_t>(n);
  }
  // From the back: find the start of the last character, which is at most
  // four bytes long.
  size_t end = text.size();
  // end > begin keeps the backward scan out of bytes the forward scan already dropped; when
  // everything was trimmed the loop never runs.
  while (end > begin) {
    const auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!ascii_blank(c)) break;
      --end;
      continue;
    }
    // Step back over at most three continuation bytes (10xxxxxx), never past begin: for a trailing
    // E3 80 80 (U+3000), start moves two steps and stops on E3.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t r;
    const int n = DecodeUTF8(text, start, &r);
    // The decoded sequence must end exactly at end; otherwise the last bytes are a fragment and
    // are kept.
    if (n == 0 || start + static_cast<size_t>(n) != end || !IsInvisible(r)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void AppendUTF8(std::string* out, uint32_t r) {
  // Invalid values are replaced first, so the output is always well-formed UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  // The branch follows the value's size: U+00E9 is below 0x800, giving 0xC0|(0xE9>>6) = C3 and
  // 0x80|(0xE9&0x3F) = A9.
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Precondition: i < s.size(), since s[i] is read unchecked.
int DecodeUTF8(std::string_view s, size_t i, uint32_t* r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *r = c;
  if (c < 0x80) return 1;
  // The lead byte's top bits give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4;
  // continuation bytes and F8 to FF give 0.
  int len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  uint32_t v = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates; C0 80 decodes to 0, below kMin[2]
  // = 0x80, and fails with *r still the lead byte.
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return len;
}

namespace {

bool Between(uint32_t r, uint32_t lo, uint32_t hi) { return r >= lo && r <= hi; }

// Pairs in which the upper-case letter has the even (or odd) code point and
// its lower-case partner the next one.
bool EvenUpper(uint32_t r, uint32_t lo, uint32_t hi) { return Between(r, lo, hi) && r % 2 == 0; }
bool OddUpper(uint32_t r, uint32_t lo, uint32_t hi) { return Between(r, lo, hi) && r % 2 == 1; }

// The first block test that matches applies a fixed offset or an even/odd pair rule; a code point
// that no test matches comes back unchanged.
uint32_t ToLowerRune(uint32_t r) {
  if (r < 0x80) return Between(r, 'A', 'Z') ? r + 32 : r;
  // 0xD7 is skipped inside the shifted block; 0xC9 gives 0xE9.
  if (Between(r, 0xC0, 0xDE) && r != 0xD7) return r + 32;
  // One-way: ToUpperRune maps 'i' to 'I', not back to 0x130.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if (EvenUpper(r, 0x100, 0x12F) || EvenUpper(r, 0x132, 0x137) || EvenUpper(r, 0x14A, 0x177)) return r + 1;
  // In these two ranges the upper case sits on the odd code point, e.g. 0x141 gives 0x142.
  if (OddUpper(r, 0x139, 0x148) || OddUpper(r, 0x179, 0x17E)) return r + 1;
  // Greek.
  if (r == 0x386) return 0x3AC;
  // 0x388 to 0x38A become 0x3AD to 0x3AF.
  if (Between(r, 0x388, 0x38A)) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (Between(r, 0x38E, 0x38F)) return r + 63;
  // 0x3A2 is excluded so it cannot become 0x3C2.
  if (Between(r, 0x391, 0x3AB) && r != 0x3A2) return r + 32;
  if (EvenUpper(r, 0x3D8, 0x3EF)) return r + 1;
  // Cyrillic.
  if (Between(r, 0x400, 0x40F)) return r + 80;
  if (Between(r, 0x410, 0x42F)) return r + 32;
  if (EvenUpper(r, 0x460, 0x481) || EvenUpper(r, 0x48A, 0x4BF)) return r + 1;
  if (r == 0x4C0) return 0x4CF;
  if (OddUpper(r, 0x4C1, 0x4CE)) return r + 1;
  if (EvenUpper(r, 0x4D0, 0x52F)) return r + 1;
  // Armenian.
  if (Between(r, 0x531, 0x556)) return r + 48;
  // Latin Extended Additional.
  if (EvenUpper(r, 0x1E00, 0x1E95) || EvenUpper(r, 0x1EA0, 0x1EFF)) return r + 1;
  // 0x1E9E lies outside both pair ranges, so it needs its own test; 0xDF itself has no upper
  // mapping here.
  if (r == 0x1E9E) return 0xDF;
  // Full-width Latin.
  if (Between(r, 0xFF21, 0xFF3A)) return r + 32;
  return r;
}

uint32_t ToUpperRune(uint32_t r) {
  if (r < 0x80) return Between(r, 'a', 'z') ? r - 32 : r;
  // 0xB5 goes to 0x39C, which lowers to 0x3BC, so a round trip does not give 0xB5 back.
  if (r == 0xB5) return 0x39C;
  if (Between(r, 0xE0, 0xFE) && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r == 0x131) return 'I';
  if (r == 0x17F) return 'S';
  if (OddUpper(r, 0x101, 0x12F) || OddUpper(r, 0x133, 0x137) || OddUpper(r, 0x14B, 0x177)) return r - 1;
  if (EvenUpper(r, 0x13A, 0x148) || EvenUpper(r, 0x17A, 0x17E)) return r - 1;
  // Greek.
  if (r == 0x3AC) return 0x386;
  if (Between(r, 0x3AD, 0x3AF)) return r - 37;
  if (r == 0x3CC) return 0x38C;
  if (Between(r, 0x3CD, 0x3CE)) return r - 63;
  // Must precede the 0x3B1 to 0x3CB test, which would turn 0x3C2 into 0x3A2.
  if (r == 0x3C2) return 0x3A3;  // final sigma
  if (Between(r, 0x3B1, 0x3CB)) return r - 32;
  if (OddUpper(r, 0x3D9, 0x3EF)) return r - 1;
  // Cyrillic.
  if (Between(r, 0x430, 0x44F)) return r - 32;
  if (Between(r, 0x450, 0x45F)) return r - 80;
  if (OddUpper(r, 0x461, 0x481) || OddUpper(r, 0x48B, 0x4BF)) return r - 1;
  if (r == 0x4CF) return 0x4C0;
  if (EvenUpper(r, 0x4C2, 0x4CE)) return r - 1;
  if (OddUpper(r, 0x4D1, 0x52F)) return r - 1;
  // Armenian.
  if (Between(r, 0x561, 0x586)) return r - 48;
  // Latin Extended Additional.
  if (OddUpper(r, 0x1E01, 0x1E95) || OddUpper(r, 0x1EA1, 0x1EFF)) return r - 1;
  // Full-width Latin.
  if (Between(r, 0xFF41, 0xFF5A)) return r - 32;
  return r;
}

// Maps every well-formed UTF-8 sequence of s through map; other bytes are
// copied unchanged.
std::string MapRunes(std::string_view s, uint32_t (*map)(uint32_t)) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    int len = DecodeUTF8(s, i, &r);
    // Bytes that are not well-formed are copied one at a time.
    if (len == 0) {
      out += s[i++];
      continue;
    }
    uint32_t m = map(r);
    // An unchanged code point keeps its original bytes, so only mapped ones are encoded again.
    if (m == r) {
      out.append(s.substr(i, len));
    } else {
      AppendUTF8(&out, m);
    }
    i += len;
  }
  return out;
}

}  // namespace

// The byte length can change: 0x130 (two bytes) lowers to 'i' (one byte).
std::string UnicodeLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string UnicodeUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

}  // namespace qor
