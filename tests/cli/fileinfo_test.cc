/*
 * Tests GetFileInfo, which reads a file and fills a FileContentInfo with byte classes, line
 * statistics, byte order mark, line break type and record type. The tests also cover its String()
 * report and the fileinfo command that prints one report per file. Bytes are classed one at a
 * time: in the golden UTF-8 case, the two bytes of "á" count as one accented letter and one
 * symbol. A leading mark is left out of the line sizes. Golden reports fix the whole text, and the
 * other tests fix single fields, state carried across the 1 MiB read chunk, local-time formatting
 * and error messages.
 */
#include "cli/fileinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/test_support.h"

namespace qor {
namespace {

using namespace std::string_literals;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

// The report of a file in dir, with the modification time left out so that
// it shows the zero time.
std::string Report(const TempDir& dir, const std::string& name, const std::string& content) {
  // Writes the content, analyses it, and zeroes the time so that the report is the same on every
  // run.
  WriteFile(dir.Join(name), content);
  Result<FileContentInfo> info = GetFileInfo(dir.Join(name));
  EXPECT_TRUE(info.ok()) << info.message();
  if (!info.ok()) return "";
  // A default Time prints as "0001-01-01 00:00:00" in the golden reports.
  info->ModificationTime = Time();
  return info->String();
}

// Tracing utf8-bom.txt: 22 bytes, the 3-byte mark skipped, then 13 readable bytes. These are O l f
// i m (5 letters), 0xc3 (accented), 0xa1 (symbol), 1 2 (numbers) and 4 spaces, which count as
// readable but in no other class. The first line is 7 bytes without its CRLF.
TEST(FileInfoTest, GoldenReports) {
  TempDir dir;
  struct Case {
    std::string name, content, report;
  } cases[] = {
      {"utf8-bom.txt", "\xef\xbb\xbfOl\xc3\xa1 12\r\n   \r\nfim\r\n",
       "Name............................: utf8-bom.txt\n"
       "Modification time...............: 0001-01-01 00:00:00\n"
       "Size in bytes...................: 22\n"
       "Byte order mark (BOM)...........: UTF-8\n"
       "MIME content type...............: text/plain; charset=utf-8\n"
       "Record type.....................: VB\n"
       "Line break type.................: CRLF\n"
       "BOM header size.................: 3\n"
       "Total of readable characters ...: 13\n"
       "Total of binary characters......: 0\n"
       "Total of unaccented letter......: 5\n"
       "Total of accented letter........: 1\n"
       "Total of numbers................: 2\n"
       "Total of symbols................: 1\n"
       "Total of lines..................: 3\n"
       "Total of lines with only spaces.: 1\n"
       "Maximum line size...............: 7\n"
       "Minimum line size...............: 3\n"
       "Hash computed (SHA256)..........: 585fd57b92da4dfaa6efe2501fba81d032b16cd3d1f5fc09fe9694a58dea26e6\n"},
      {"latin1.txt", "Jos\xe9 Ara\xfajo\nS\xe3o Paulo\nN\xba 7\n",
       "Name............................: latin1.txt\n"
       "Modification time...............: 0001-01-01 00:00:00\n"
       "Size in bytes...................: 27\n"
       "Byte order mark (BOM)...........: ANSI\n"
       "MIME content type...............: text/plain; charset=utf-8\n"
       "Record type.....................: VB\n"
       "Line break type.................: LF\n"
       "BOM header size.................: 0\n"
       "Total of readable characters ...: 24\n"
       "Total of binary characters......: 0\n"
       "Total of unaccented letter......: 16\n"
       "Total of accented letter........: 3\n"
       "Total of numbers................: 1\n"
       "Total of symbols................: 1\n"
       "Total of lines..................: 3\n"
       "Total of lines with only spaces.: 0\n"
       "Maximum line size...............: 11\n"
       "Minimum line size...............: 4\n"
       "Hash computed (SHA256)..........: fdba13bf1a3670c582e7e6073475b0f7e54115e733e241255b1ad76207a4efef\n"},
      {"binary.dat", "\0\x01\x02\xff\n\x7f" "A\tBC"s,
       "Name............................: binary.dat\n"
       "Modification time...............: 0001-01-01 00:00:00\n"
       "Size in bytes...................: 10\n"
       "Byte order mark (BOM)...........: ANSI\n"
       "MIME content type...............: application/octet-stream\n"
       "Record type.....................: U\n"
       "Line break type.................: LF\n"
       "BOM header size.................: 0\n"
       "Total of readable characters ...: 4\n"
       "Total of binary characters......: 5\n"
       "Total of unaccented letter......: 3\n"
       "Total of accented letter........: 1\n"
       "Total of numbers................: 0\n"
       "Total of symbols................: 0\n"
       "Total of lines..................: 2\n"
       "Total of lines with only spaces.: 0\n"
       "Maximum line size...............: 5\n"
       "Minimum line size...............: 4\n"
       "Hash computed (SHA256)..........: a275fd8c92b1ff3d485d2c7bd0542c57a817af5b921597c19c3b436bd7edf638\n"},
      {"empty.txt", "",
       "Name............................: empty.txt\n"
       "Modification time...............: 0001-01-01 00:00:00\n"
       "Size in bytes...................: 0\n"
       "Byte order mark (BOM)...........: ANSI\n"
       "MIME content type...............: \n"
       "Record type.....................: FB\n"
       "Line break type.................: \n"
       "BOM header size.................: 0\n"
       "Total of readable characters ...: 0\n"
       "Total of binary characters......: 0\n"
       "Total of unaccented letter......: 0\n"
       "Total of accented letter........: 0\n"
       "Total of numbers................: 0\n"
       "Total of symbols................: 0\n"
       "Total of lines..................: 0\n"
       "Total of lines with only spaces.: 0\n"
       "Maximum line size...............: 0\n"
       "Minimum line size...............: 0\n"
       "Hash computed (SHA256)..........: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"},
      {"fixed.txt", "0001ABC  \n0002DEF  \n0003GHI  \n",
       "Name............................: fixed.txt\n"
       "Modification time...............: 0001-01-01 00:00:00\n"
       "Size in bytes...................: 30\n"
       "Byte order mark (BOM)...........: ANSI\n"
       "MIME content type...............: text/plain; charset=utf-8\n"
       "Record type.....................: FB\n"
       "Line break type.................: LF\n"
       "BOM header size.................: 0\n"
       "Total of readable characters ...: 27\n"
       "Total of binary characters......: 0\n"
       "Total of unaccented letter......: 9\n"
       "Total of accented letter........: 0\n"
       "Total of numbers................: 12\n"
       "Total of symbols................: 0\n"
       "Total of lines..................: 3\n"
       "Total of lines with only spaces.: 0\n"
       "Maximum line size...............: 9\n"
       "Minimum line size...............: 9\n"
       "Hash computed (SHA256)..........: a229303b485d49c108c5112ede4d02d227af8050fc5335a314aa271e7fced0fd\n"},
  };
  // The Latin-1 case adds up the same way: 27 bytes less 3 LFs leave 24 readable bytes, made of 16
  // plain letters, 3 accented, 1 digit, the symbol 0xba and 3 spaces.
  for (const Case& c : cases) {
    // Every report starts with the folder followed by "/", so that line is built here rather than
    // repeated in each case.
    std::string path_line = "Path............................: " + dir.path() + "/\n";
    EXPECT_EQ(Report(dir, c.name, c.content), path_line + c.report) << c.name;
  }
}

TEST(FileInfoTest, LineAndMarkRules) {
  TempDir dir;
  struct Case {
    const char* note;
    std::string content;
    std::string mark;
    int mark_size;
    std::string line_break, record;
    int64_t lines, max, min, binary, only_spaces;
  } cases[] = {
      {"last line without an end", "a\nb", "ANSI", 0, "LF", "FB", 2, 1, 1, 0, 0},
      {"mixed ends", "ab\r\nc\n", "ANSI", 0, "LF + CRLF", "VB", 2, 2, 1, 0, 0},
      {"a tab is binary and in the line", "a\tb\nxy\n", "ANSI", 0, "LF", "U", 2, 3, 2, 1, 0},
      {"a CR anywhere makes the end CRLF", "x\ry\n", "ANSI", 0, "CRLF", "FB", 1, 2, 2, 0, 0},
      {"CR-only ends make one line", "a\rb\rc", "ANSI", 0, "", "FB", 1, 5, 5, 2, 0},
      {"empty and blank lines", "\n   \n", "ANSI", 0, "LF", "VB", 2, 3, 0, 0, 2},
      {"the mark alone is no mark", "\xef\xbb\xbf", "ANSI", 0, "", "FB", 1, 3, 3, 0, 0},
      {"longest mark first", "\xff\xfe\0\0A"s, "UTF-32-LE", 4, "", "FB", 1, 1, 1, 0, 0},
      {"two-byte mark", "\xff\xfe" "A\0"s, "UTF-16-LE", 2, "", "FB", 1, 2, 2, 1, 0},
  };
  // From the cases: in "x\ry\n" the CR counts neither in the line size (2) nor as binary. In
  // "a\rb\rc", which has no LF, the line holds all 5 bytes and both CRs count as binary. The
  // 4-byte mark is tried before the 2-byte one that shares its first bytes.
  for (const Case& c : cases) {
    WriteFile(dir.Join("f"), c.content);
    Result<FileContentInfo> r = GetFileInfo(dir.Join("f"));
    ASSERT_TRUE(r.ok()) << c.note;
    EXPECT_EQ(r->ByteOrderMark, c.mark) << c.note;
    EXPECT_EQ(r->BOMHeaderTotalOfBytes, c.mark_size) << c.note;
    EXPECT_EQ(r->LineBreakType, c.line_break) << c.note;
    EXPECT_EQ(r->RecordFormat, c.record) << c.note;
    EXPECT_EQ(r->TotalLines, c.lines) << c.note;
    EXPECT_EQ(r->MaximumLineSize, c.max) << c.note;
    EXPECT_EQ(r->MinimumLineSize, c.min) << c.note;
    EXPECT_EQ(r->TotalBinaryCharacters, c.binary) << c.note;
    EXPECT_EQ(r->TotalLinesWithOnlySpaces, c.only_spaces) << c.note;
  }
}

// The mark is skipped only at the start of the file, and the line state
// (a CR at the end of the first chunk) carries into the second chunk.
TEST(FileInfoTest, SecondChunkCountedWhole) {
  TempDir dir;
  // The content fills exactly one chunk: a 3-byte mark, chunk - 4 letters and a CR (3 + chunk - 4
  // + 1 = chunk). The second chunk holds the 5 remaining bytes: LF, the mark bytes again, then
  // "b".
  const int64_t chunk = 1 << 20;
  std::string content = "\xef\xbb\xbf" + std::string(chunk - 4, 'a') + "\r" + "\n\xef\xbb\xbf" "b";
  WriteFile(dir.Join("big"), content);
  Result<FileContentInfo> r = GetFileInfo(dir.Join("big"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->TotalOfBytes, chunk + 5);
  EXPECT_EQ(r->ByteOrderMark, "UTF-8");
  // The CR at the end of the first chunk and the LF at the start of the second join into one CRLF
  // line end.
  EXPECT_EQ(r->LineBreakType, "CRLF");
  EXPECT_EQ(r->TotalLines, 2);
  EXPECT_EQ(r->MaximumLineSize, chunk - 4);
  // The mark bytes in the second chunk are not skipped, so the second line is 4 bytes. They are
  // classed as one accented letter and two symbols, and "b" adds one plain letter.
  EXPECT_EQ(r->MinimumLineSize, 4);
  EXPECT_EQ(r->TotalBinaryCharacters, 0);
  EXPECT_EQ(r->TotalAccentedLetter, 1);
  EXPECT_EQ(r->TotalSymbols, 2);
  EXPECT_EQ(r->TotalUnaccentedLetter, chunk - 4 + 1);
}

TEST(FileInfoTest, ModificationTimeInLocalTime) {
  TempDir dir;
  WriteFile(dir.Join("t"), "x");
  // 981173106 seconds after the epoch is the UTC time in the trailing comment.
  struct timespec times[2] = {{981173106, 0}, {981173106, 0}};  // 2001-02-03 04:05:06 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Join("t").c_str(), times, 0), 0);
  std::string saved_tz = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had_tz = std::getenv("TZ") != nullptr;
  // tzset makes the TZ change take effect within this process before the report is formatted.
  setenv("TZ", "UTC", 1);
  tzset();
  Result<FileContentInfo> r = GetFileInfo(dir.Join("t"));
  ASSERT_TRUE(r.ok());
  std::string report = r->String();
  // TZ is put back before the checks, so a failed expectation cannot leave UTC set for later
  // tests.
  if (had_tz) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_NE(report.find("\nModification time...............: 2001-02-03 04:05:06\n"), std::string::npos)
      << report;
}

TEST(FileInfoTest, UnreadableFilesAreErrors) {
  TempDir dir;
  Result<FileContentInfo> missing = GetFileInfo(dir.Join("none"));
  // A missing file fails at open; a folder opens and then fails at its first read, so the two
  // messages start with different verbs.
  EXPECT_EQ(missing.message(), "open " + dir.Join("none") + ": No such file or directory");
  Result<FileContentInfo> folder = GetFileInfo(dir.path());
  EXPECT_EQ(folder.message(), "read " + dir.path() + ": Is a directory");
}


TEST(FileInfoCommandTest, ReportsEachFileAndStopsAtTheFirstError) {
  TempDir app;
  std::string a = app.Join("a.txt"), b = app.Join("b.txt"), none = app.Join("none.txt");
  WriteFile(a, "one\n");
  WriteFile(b, "two\r\n");

  // Each file is announced with "Checking information about {...}..." and followed by its report.
  auto r = RunQor(app.path(), {"fileinfo", a, b});
  EXPECT_EQ(r.status, 0);
  std::string first = "Checking information about {" + a + "}...\nPath............................: " +
                      app.path() + "/\nName............................: a.txt\n";
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  // Each report ends with an empty line that separates it from the next.
  size_t second = r.out.find("\n\nChecking information about {" + b + "}...\n");
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Line break type.................: CRLF\n", second), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");

  // The missing file comes first, so its error ends the run with status 1 and a.txt is never
  // reported.
  r = RunQor(app.path(), {"fileinfo", none, a});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Checking information about {" + none + "}...\nopen " + none + ": No such file or directory\n");

  r = RunQor(app.path(), {"fileinfo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Input file not provided\n");
}

}  // namespace
}  // namespace qor
