#include "core/mime_sniff.h"

#include <array>
#include <cstdint>

namespace qor {
namespace {

using Bytes = std::string_view;

bool IsWhitespaceByte(uint8_t b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

bool IsBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

uint8_t At(Bytes data, size_t i) { return static_cast<uint8_t>(data[i]); }

// The pattern matching algorithm: data matches when, after the leading
// whitespace bytes (only when skip_whitespace), each byte masked with mask
// equals the pattern byte. An empty mask means all 0xFF.
bool Match(Bytes data, Bytes pattern, Bytes mask = {}, bool skip_whitespace = false) {
  if (data.size() < pattern.size()) return false;
  size_t s = 0;
  if (skip_whitespace) {
    while (s < data.size() && IsWhitespaceByte(At(data, s))) ++s;
  }
  for (size_t p = 0; p < pattern.size(); ++p, ++s) {
    if (s >= data.size()) return false;
    uint8_t m = mask.empty() ? 0xFF : static_cast<uint8_t>(mask[p]);
    if ((At(data, s) & m) != static_cast<uint8_t>(pattern[p])) return false;
  }
  return true;
}

// An HTML pattern: leading whitespace skipped, tag compared without regard
// to ASCII letter case, then a tag-terminating byte (blank or '>').
bool MatchHtmlTag(Bytes data, Bytes tag) {
  size_t s = 0;
  while (s < data.size() && IsWhitespaceByte(At(data, s))) ++s;
  if (data.size() - s < tag.size() + 1) return false;
  for (size_t p = 0; p < tag.size(); ++p, ++s) {
    uint8_t b = At(data, s);
    uint8_t t = static_cast<uint8_t>(tag[p]);
    if (t >= 'A' && t <= 'Z') b &= 0xDF;
    if (b != t) return false;
  }
  uint8_t end = At(data, s);
  return end == 0x20 || end == 0x3E;
}

uint32_t BigEndian32(Bytes data, size_t i) {
  return (uint32_t{At(data, i)} << 24) | (uint32_t{At(data, i + 1)} << 16) |
         (uint32_t{At(data, i + 2)} << 8) | uint32_t{At(data, i + 3)};
}

bool IsMp4(Bytes data) {
  if (data.size() < 12) return false;
  uint32_t box_size = BigEndian32(data, 0);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // The compatible brands follow the major brand and its version.
  for (size_t read = 16; read < box_size; read += 4) {
    if (data.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// The length of the variable-size integer that starts at data[i]: one more
// than the number of leading zero bits of its first byte, at most 8.
size_t VintSize(Bytes data, size_t i) {
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < data.size()) {
    if (At(data, i) & mask) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

bool MatchPadded(Bytes data, size_t offset, Bytes pattern) {
  size_t s = offset;
  while (s < data.size() && At(data, s) == 0x00) ++s;
  return data.size() - s >= pattern.size() && data.substr(s, pattern.size()) == pattern;
}

bool IsWebm(Bytes data) {
  if (!Match(data, "\x1A\x45\xDF\xA3")) return false;
  // Look for the DocType element (0x4282) whose value is "webm".
  for (size_t iter = 4; iter + 1 < data.size() && iter < 38; ++iter) {
    if (At(data, iter) != 0x42 || At(data, iter + 1) != 0x82) continue;
    iter += 2;
    if (iter >= data.size()) break;
    iter += VintSize(data, iter);
    if (iter + 4 >= data.size()) break;
    if (MatchPadded(data, iter, "webm")) return true;
  }
  return false;
}

struct Mp3Frame {
  int version = 0;
  uint32_t bit_rate = 0;
  uint32_t sample_rate = 0;
  int pad = 0;
};

constexpr std::array<uint32_t, 15> kMp3Rates = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                                112000, 128000, 160000, 192000, 224000, 256000, 320000};
constexpr std::array<uint32_t, 15> kMp25Rates = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                                 64000, 80000, 96000, 112000, 128000, 144000, 160000};
constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};

bool MatchMp3Header(Bytes data, size_t s) {
  if (s >= data.size() || data.size() - s < 4) return false;
  if (At(data, s) != 0xFF || (At(data, s + 1) & 0xE0) != 0xE0) return false;
  if (((At(data, s + 1) & 0x06) >> 1) == 0) return false;  // reserved layer
  if (((At(data, s + 2) & 0xF0) >> 4) == 15) return false;  // bad bit rate
  if (((At(data, s + 2) & 0x0C) >> 2) == 3) return false;   // reserved sample rate
  return true;
}

Mp3Frame ParseMp3Frame(Bytes data, size_t s) {
  Mp3Frame f;
  f.version = (At(data, s + 1) & 0x18) >> 3;
  int bit_rate_index = (At(data, s + 2) & 0xF0) >> 4;
  f.bit_rate = (f.version & 0x01) ? kMp25Rates[bit_rate_index] : kMp3Rates[bit_rate_index];
  f.sample_rate = kSampleRates[(At(data, s + 2) & 0x0C) >> 2];
  f.pad = (At(data, s + 2) & 0x02) >> 1;
  return f;
}

// An MP3 stream without an ID3 tag: a frame header at the start and another
// one right after the first frame.
bool IsMp3WithoutId3(Bytes data) {
  if (!MatchMp3Header(data, 0)) return false;
  Mp3Frame f = ParseMp3Frame(data, 0);
  uint32_t scale = f.version == 1 ? 72 : 144;
  size_t size = size_t{f.bit_rate} * scale / f.sample_rate + (f.pad ? 1 : 0);
  if (size < 4 || size > data.size()) return false;
  return MatchMp3Header(data, size);
}

struct Signature {
  Bytes pattern;
  Bytes mask;  // empty: every byte compared exactly
  const char* type;
};

using namespace std::string_view_literals;

// Patterns that may be compared without leading whitespace skipped; a
// pattern's length counts its NUL bytes, hence the "sv" literals.
constexpr Signature kTextSignatures[] = {
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

constexpr Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};

constexpr Signature kMediaSignatures[] = {
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr char kEotPattern[] =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP";
constexpr char kEotMask[] =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF";

constexpr Signature kArchiveSignatures[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
};

constexpr Signature kFontSignatures[] = {
    {Bytes(kEotPattern, sizeof kEotPattern - 1), Bytes(kEotMask, sizeof kEotMask - 1),
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
};

template <size_t N>
const char* FirstMatch(Bytes data, const Signature (&table)[N]) {
  for (const Signature& sig : table) {
    if (Match(data, sig.pattern, sig.mask)) return sig.type;
  }
  return nullptr;
}

constexpr const char* kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

}  // namespace

std::string SniffContentType(std::string_view header) {
  Bytes data = header.substr(0, kSniffLength);

  for (const char* tag : kHtmlTags) {
    if (MatchHtmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  if (Match(data, "<?xml", {}, true)) return "text/xml; charset=utf-8";
  if (Match(data, "%PDF-")) return "application/pdf";
  if (const char* type = FirstMatch(data, kTextSignatures)) return type;

  if (const char* type = FirstMatch(data, kImageSignatures)) return type;

  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  if (IsMp3WithoutId3(data)) return "audio/mpeg";
  if (const char* type = FirstMatch(data, kMediaSignatures)) return type;

  // Archives before fonts: the embedded-font pattern looks only at two bytes
  // at offset 34, which an archive header may hold too.
  if (const char* type = FirstMatch(data, kArchiveSignatures)) return type;
  if (const char* type = FirstMatch(data, kFontSignatures)) return type;

  for (char c : data) {
    if (IsBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qor
