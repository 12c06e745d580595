#include "core/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

using namespace std::string_literals;

TEST(MimeSniffTest, Table) {
  struct Case {
    std::string data, type;
  } cases[] = {
      // HTML: leading whitespace skipped, any letter case, then a blank or '>'.
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \t\r\n<HtMl>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<a>", "text/html; charset=utf-8"},
      {"<abbr>", "text/plain; charset=utf-8"},  // "<a" not followed by a tag end
      {"<html", "text/plain; charset=utf-8"},   // the tag end is missing
      // XML and the exact signatures.
      {"\n<?xml version=\"1.0\"?><r/>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0\n", "application/postscript"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\0"s, "video/webm"},
      {"OggS\0\x02"s, "application/ogg"},
      {"wOFF\0\x01\0\0"s, "font/woff"},
      // Byte order marks give text with their charset.
      {"\xfe\xff\0h\0i"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\0i\0"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhello"s, "text/plain; charset=utf-8"},
      // Binary bytes decide between text and octets; CR, LF, tab, FF and ESC are text.
      {"plain text\r\n\tline 2\x0c\x1b[0m\n", "text/plain; charset=utf-8"},
      {"Jos\xe9 Ara\xfajo\n"s, "text/plain; charset=utf-8"},
      {"abc\0def"s, "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\0"s, "text/plain; charset=utf-8"},
      {std::string(511, 'a') + "\0"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace qor
