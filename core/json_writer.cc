/*
 * Builds JSON text incrementally. AppendJsonQuoted escapes strings and replaces invalid UTF-8 with
 * U+FFFD. JsonWriter holds the output, a stack of entry counts (one per open object or array) and
 * a flag for a pending key. Each value method calls BeginValue, which adds commas and indented
 * line breaks. Callers must pair each Begin with its End and follow every Key with exactly one
 * value; Take hands over the text and resets the writer.
 */
#include "core/json_writer.h"

#include <utility>

namespace qor {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there
// do not form one (bad lead byte, bad or missing continuation, overlong
// form, surrogate, above U+10FFFF).
size_t ValidSequenceLength(std::string_view text, size_t i) {
  // The second byte's range lo..hi narrows by lead byte: E0 needs A0..BF, so overlong "E0 80 80"
  // is rejected.
  auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(text[k]); };
  unsigned b0 = byte(i);
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  // Bare continuation bytes, C0, C1 and F5..FF all reach the else branch and give 0.
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view value) {
  out += '"';
  size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidSequenceLength(value, i);
    if (n == 0) {
      // Each stray byte on its own becomes one replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some readers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8) {
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(value[i + 2]) & 1));
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JsonQuote(std::string_view value) {
  std::string out;
  AppendJsonQuoted(out, value);
  return out;
}

JsonWriter::JsonWriter(std::string indent) : indent_(std::move(indent)) {}

// An empty indent gives compact output with no line breaks; otherwise the text is indented once
// per open container.
void JsonWriter::NewLine() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t level = 0; level < counts_.size(); ++level) out_ += indent_;
}

void JsonWriter::BeginValue() {
  // A value right after its key stays on the key's line, with no comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;  // the top-level value
  // The post-increment adds a comma before every entry but the first of its container.
  if (counts_.back()++ > 0) out_ += ',';
  NewLine();
}

void JsonWriter::Key(std::string_view name) {
  BeginValue();
  AppendJsonQuoted(out_, name);
  out_ += indent_.empty() ? ":" : ": ";
  after_key_ = true;
}

void JsonWriter::BeginObject() {
  BeginValue();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::EndObject() {
  // An empty container closes on its own line as "{}" or "[]".
  bool had_entries = counts_.back() > 0;
  counts_.pop_back();
  if (had_entries) NewLine();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeginValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::EndArray() {
  bool had_entries = counts_.back() > 0;
  counts_.pop_back();
  if (had_entries) NewLine();
  out_ += ']';
}

void JsonWriter::String(std::string_view value) {
  BeginValue();
  AppendJsonQuoted(out_, value);
}

void JsonWriter::Int(int64_t value) {
  BeginValue();
  out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  BeginValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeginValue();
  out_ += "null";
}

// The Member helpers skip empty, zero and false values, so default values are left out of the
// output.
void JsonWriter::StringMember(std::string_view key, std::string_view value) {
  if (value.empty()) return;
  Key(key);
  String(value);
}

void JsonWriter::IntMember(std::string_view key, int64_t value) {
  if (value == 0) return;
  Key(key);
  Int(value);
}

void JsonWriter::BoolMember(std::string_view key, bool value) {
  if (!value) return;
  Key(key);
  Bool(value);
}

// Clears every piece of state, so the same writer can start a new document.
std::string JsonWriter::Take() {
  std::string text = std::move(out_);
  out_.clear();
  counts_.clear();
  after_key_ = false;
  return text;
}

}  // namespace qor
