// Content analysis of one file for the "fileinfo" command: byte order mark,
// sniffed content type, record format, line-break type, character classes,
// line statistics and SHA-256, computed in one pass over 1 MiB chunks so
// files of any size take constant memory.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "core/timeutil.h"

namespace qor {

struct FileContentInfo {
  std::string Name;  // the path after its last "/" (the whole path without one)
  std::string Path;  // the path up to and including its last "/" (or empty)
  int BOMHeaderTotalOfBytes = 0;
  std::string ContentType;    // sniffed from the first 512 bytes; empty for an empty file
  std::string ByteOrderMark;  // name of the mark, "ANSI" when none
  std::string RecordFormat;   // "FB", "VB" or "U"
  std::string LineBreakType;  // "", "LF", "CRLF" or "LF + CRLF"
  int64_t TotalBinaryCharacters = 0;    // control bytes other than line ends
  int64_t TotalReadableCharacters = 0;  // every other byte after the mark
  int64_t MaximumLineSize = 0;
  int64_t MinimumLineSize = 0;
  int64_t TotalLines = 0;
  int64_t TotalLinesWithOnlySpaces = 0;  // blanks only, empty lines included
  int64_t TotalUnaccentedLetter = 0;     // A-Z, a-z
  int64_t TotalAccentedLetter = 0;       // Latin-1 accented letters
  int64_t TotalNumbers = 0;              // 0-9
  int64_t TotalSymbols = 0;              // other readable bytes but the blank
  int64_t TotalOfBytes = 0;              // the file's size, mark included
  Time ModificationTime;  // the zero time when the file system could not tell
  std::array<uint8_t, 32> HashSHA256{};  // of every byte of the file

  // The 20-line report, each line ended by a line feed; the modification
  // time is shown in local time (the zero time as 0001-01-01 00:00:00).
  std::string String() const;
};

// Analyses the file at path (used as given). Returns the open error, or a
// read error other than end of file; a failure to read the modification
// time is not an error.
Result<FileContentInfo> GetFileInfo(const std::string& path);

}  // namespace qor
