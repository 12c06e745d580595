// A streaming JSON writer for the program's own files and texts
// ("config.json", the config command, transfer records, "updates.json").
//
//   JsonWriter w("  ");
//   w.BeginObject();
//   w.Key("name");  w.String("a<b");
//   w.IntMember("port", port);          // left out when 0
//   w.EndObject();
//   std::string text = w.Take() + "\n";
//
// Layout: with an indent, every member and array element is on its own
// line, indented once per nesting level, with "key": value (a blank after
// the colon); closing brackets line up with the line that opened them, and
// an object or array without entries is written "{}" / "[]". An empty
// indent gives the compact form without any blank or line break.
//
// Strings (member names included) are escaped as JSON requires (\" \\ \n \r
// \t, other control characters as \u00XX) and, in addition, "<", ">", "&",
// U+2028 and U+2029 are always written as \u003c, \u003e, \u0026, \u2028
// and \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
//
// The caller keeps the calls well nested (a Key before each value inside an
// object, none inside an array); the writer does not check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

class JsonWriter {
 public:
  explicit JsonWriter(std::string indent = "");

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the open object.
  void Key(std::string_view name);

  void String(std::string_view value);
  void Int(int64_t value);
  void Bool(bool value);
  void Null();

  // Members that are left out when their value is empty: "", 0, false.
  void StringMember(std::string_view key, std::string_view value);
  void IntMember(std::string_view key, int64_t value);
  void BoolMember(std::string_view key, bool value);

  // The text written so far.
  const std::string& text() const { return out_; }
  // Hands over the text and resets the writer.
  std::string Take();

 private:
  // Starts a value: the separator and line break owed to the previous
  // entry, unless the value follows a Key.
  void BeginValue();
  void NewLine();

  std::string indent_;
  std::string out_;
  // One entry per open object or array: the number of entries so far.
  std::vector<int64_t> counts_;
  bool after_key_ = false;
};

// value as a quoted JSON string with the escapes described above.
std::string JsonQuote(std::string_view value);
// Appends the quoted form of value to out.
void AppendJsonQuoted(std::string& out, std::string_view value);

}  // namespace qor
