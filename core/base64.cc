/*
 * Encodes and strictly decodes standard padded Base64. Encoding packs each three bytes into a
 * 24-bit value and emits four 6-bit alphabet indexes. Decoding reverses this one group of four at
 * a time and refuses every text but the single canonical one for a byte string.
 */
#include "core/base64.h"

#include <cstdint>

#include "core/format.h"

namespace qor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The index of c in the alphabet, or -1 for any other byte; "=" also gives -1, and the decoder
// only looks it up outside the padding.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status Corrupt(size_t offset) {
  return Status::Error(Format("illegal base64 data at input byte %d", offset));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16 |
                 uint32_t{static_cast<uint8_t>(data[i + 1])} << 8 | static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. They go into the top of v, so the same shifts apply, and the missing
  // characters become "=". Example: "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16, output
  // "TQ==".
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    if (text.size() - i < 4) return Corrupt(text.size());  // missing padding
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only in the last group; an "=" anywhere else reaches Value and is
    // refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      // Padded positions add zero bits, so v keeps its 24-bit layout and the byte extraction below
      // needs no special case.
      if (k < 4 - static_cast<size_t>(pad)) {
        d = Value(text[i + k]);
        if (d < 0) return Corrupt(i + k);
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // With padding, the bits below the last byte must be zero.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      // The offset names the last data character, which holds the nonzero bits; for example "TR=="
      // is refused at offset 1, since R leaves 0x1000 in the low 16 bits.
      return Corrupt(i + 3 - pad);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace qor
