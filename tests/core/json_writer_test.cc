#include "core/json_writer.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(JsonQuoteTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      // JSON's own escapes.
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Other control characters in lower-case hex, including \b and \f.
      {std::string("\x01\b\f\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      // HTML-sensitive characters, always escaped.
      {"a&b <x>", R"("a\u0026b \u003cx\u003e")"},
      // Line and paragraph separators.
      {"\u2028|\u2029", R"("\u2028|\u2029")"},
      // Valid UTF-8 passes through, DEL and U+FFFD included.
      {"é€😀\x7f\uFFFD", "\"é€😀\x7f\uFFFD\""},
      // Every byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // truncated sequence
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},     // bad continuation
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, IndentedLayout) {
  JsonWriter w("  ");
  w.BeginObject();
  w.Key("s");
  w.String("x");
  w.IntMember("zero", 0);
  w.IntMember("neg", -1);
  w.BoolMember("off", false);
  w.BoolMember("on", true);
  w.StringMember("none", "");
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.String("a");
  w.BeginObject();
  w.Key("k<");
  w.Null();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.Take(),
            "{\n"
            "  \"s\": \"x\",\n"
            "  \"neg\": -1,\n"
            "  \"on\": true,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    {\n"
            "      \"k\\u003c\": null\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");
}

TEST(JsonWriterTest, CompactLayoutAndReuse) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.Bool(false);
  w.EndArray();
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a":[1,false],"b":{}})");
  w.String("again");
  EXPECT_EQ(w.Take(), R"("again")");
}

}  // namespace
}  // namespace qor
