/*
 * Computes content statistics for one file in a single pass. GetFileInfo opens the file and reads
 * it in fixed-size chunks with ReadFull. Each chunk goes to a SHA-256 digest and to a LineCounter,
 * which adds character classes and line lengths straight into the FileContentInfo being built.
 * Only the first chunk is checked for a byte order mark and a content type, and the mark is
 * skipped before counting. After the last chunk, Finish closes any unterminated line and the
 * record format is chosen from the line sizes; String then turns the result into a report.
 */
#include "cli/fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/format.h"
#include "core/mime_sniff.h"
#include "crypto/sha256.h"

namespace qor {
namespace {

// 1 << 20 is 1048576 bytes, the size of the one reused read buffer.
constexpr size_t kChunkSize = 1 << 20;

struct ByteOrderMark {
  std::string_view name;
  std::string_view bytes;
};

using namespace std::string_view_literals;

// Longest first, so that FF FE 00 00 is UTF-32-LE rather than UTF-16-LE.
constexpr ByteOrderMark kMarks[] = {
    {"UTF-32-BE", "\x00\x00\xFE\xFF"sv}, {"UTF-32-LE", "\xFF\xFE\x00\x00"sv},
    {"UTF-EBCDIC", "\xDD\x73\x66\x73"sv}, {"UTF-8", "\xEF\xBB\xBF"sv},
    {"UTF-7", "\x2B\x2F\x76"sv},          {"UTF-1", "\xF7\x64\x4C"sv},
    {"SCSU", "\x0E\xFE\xFF"sv},           {"BOCU-1", "\xFB\xEE\x28"sv},
    {"UTF-16-BE", "\xFE\xFF"sv},          {"UTF-16-LE", "\xFF\xFE"sv},
};

// Latin-1 / Windows-1252 letters with a diacritic (and Ÿ at 9F).
bool IsAccentedLetter(uint8_t b) {
  return (b >= 0xC0 && b <= 0xC5) || (b >= 0xC7 && b <= 0xCF) || (b >= 0xD1 && b <= 0xD6) ||
         (b >= 0xD9 && b <= 0xDD) || (b >= 0xE0 && b <= 0xE5) || (b >= 0xE7 && b <= 0xEF) ||
         (b >= 0xF1 && b <= 0xF6) || (b >= 0xF9 && b <= 0xFD) || b == 0xFF || b == 0x9F;
}

// The per-line state that carries over from one chunk to the next.
class LineCounter {
 public:
  // The counter writes straight into *info, which must outlive it and must have MinimumLineSize
  // set to -1 before the first Add.
  explicit LineCounter(FileContentInfo* info) : info_(info) {}

  void Add(std::string_view bytes) {
    FileContentInfo& f = *info_;
    for (char c : bytes) {
      auto b = static_cast<uint8_t>(c);
      // Each control byte is first counted as binary, and CR and LF undo their count at the line
      // end. For "ab\r\n", a and b give length 2, CR makes it 3 with one binary byte, and LF takes
      // both back: length 2, no binary bytes, kind CRLF.
      if (b < 0x20 || b == 0x7F) {
        ++f.TotalBinaryCharacters;
        if (b == '\r') {
          cr_ = true;
          ++length_;
        } else if (b == '\n') {
          // A line end is not a binary character; a CR anywhere in the line
          // makes it a CR LF end and leaves the line's length.
          --f.TotalBinaryCharacters;
          std::string_view kind = "LF";
          if (cr_) {
            --f.TotalBinaryCharacters;
            --length_;
            kind = "CRLF";
          }
          // The first line end fixes the type, and a later end of the other kind marks the file as
          // mixed.
          if (f.LineBreakType.empty()) {
            f.LineBreakType = kind;
          } else if (f.LineBreakType != kind) {
            f.LineBreakType = "LF + CRLF";
          }
          CloseLine();
        } else {
          ++length_;
        }
        continue;
      }
      // A blank is readable but not a symbol; tabs fall under control bytes, so a line holding a
      // tab never counts as only spaces.
      if (b == ' ') {
        ++blanks_;
      } else if (b >= '0' && b <= '9') {
        ++f.TotalNumbers;
      } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
        ++f.TotalUnaccentedLetter;
      } else if (IsAccentedLetter(b)) {
        ++f.TotalAccentedLetter;
      } else {
        ++f.TotalSymbols;
      }
      ++f.TotalReadableCharacters;
      ++length_;
    }
  }

  // Closes a last line that has no line end and settles the minimum.
  void Finish() {
    // Only a non-empty trailing line is closed, so "a\n" has one line, not two.
    if (length_ > 0) CloseLine();
    // With no closed line (an empty file, or only a mark) the minimum becomes 0 instead of staying
    // -1.
    if (info_->MinimumLineSize < 0) info_->MinimumLineSize = length_;
  }

 private:
  void CloseLine() {
    FileContentInfo& f = *info_;
    if (length_ > f.MaximumLineSize) f.MaximumLineSize = length_;
    // -1 means no line was closed yet, so the first line always sets the minimum.
    if (f.MinimumLineSize < 0 || f.MinimumLineSize > length_) f.MinimumLineSize = length_;
    // An empty line has blanks_ == length_ == 0 and so counts as a line with only spaces.
    if (blanks_ == length_) ++f.TotalLinesWithOnlySpaces;
    ++f.TotalLines;
    length_ = 0;
    blanks_ = 0;
    cr_ = false;
  }

  FileContentInfo* info_;
  int64_t length_ = 0;
  int64_t blanks_ = 0;
  bool cr_ = false;
};

// Closes the descriptor on every return from GetFileInfo, error paths included.
struct FdCloser {
  int fd;
  ~FdCloser() { Files().CloseQuietly(fd); }
};

// Reads until buf is full or the end of the file; returns the bytes read.
Result<size_t> ReadFull(int fd, char* buf, size_t size, const std::string& path) {
  size_t n = 0;
  while (n < size) {
    Result<size_t> r = Files().Read(fd, buf + n, size - n, "read " + path);
    if (!r.ok()) return r.status();
    // A read of 0 bytes is the end of the file, so n can be less than size only at the end.
    if (*r == 0) break;
    n += *r;
  }
  return n;
}

}  // namespace

Result<FileContentInfo> GetFileInfo(const std::string& path) {
  Result<int> opened = Files().Open(path, O_RDONLY, 0, "open " + path, FinalLink::kFollow);
  if (!opened.ok()) return opened.status();
  const int fd = *opened;
  FdCloser closer{fd};

  FileContentInfo info;
  // "dir/a.txt" gives Path "dir/" and Name "a.txt", and "a.txt" gives an empty Path.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    info.Name = path;
  } else {
    info.Path = path.substr(0, slash + 1);
    info.Name = path.substr(slash + 1);
  }
  // A failed stat leaves ModificationTime at its zero value and does not fail the call.
  if (Result<struct stat> st = Files().StatOpen(fd, ""); st.ok()) {
    info.ModificationTime = Time::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec, Zone::Local());
  }

  Result<Sha256> digest = Sha256::Start();
  if (!digest.ok()) return digest.status();
  info.MinimumLineSize = -1;
  LineCounter lines(&info);
  std::vector<char> buf(kChunkSize);
  bool first = true;
  for (;;) {
    Result<size_t> r = ReadFull(fd, buf.data(), buf.size(), path);
    if (!r.ok()) return r.status();
    size_t n = *r;
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    // Size and hash are taken before the mark is removed, so they cover every byte of the file.
    info.TotalOfBytes += static_cast<int64_t>(n);
    digest->Update(chunk);
    if (first) {
      first = false;
      // Marks are checked only in the first chunk, in table order; the first match wins.
      for (const ByteOrderMark& mark : kMarks) {
        // A file made of the mark alone is not taken as marked text.
        if (n > mark.bytes.size() && chunk.substr(0, mark.bytes.size()) == mark.bytes) {
          info.ByteOrderMark = mark.name;
          info.BOMHeaderTotalOfBytes = static_cast<int>(mark.bytes.size());
          break;
        }
      }
      // Sniffing sees the chunk with its mark still in place.
      info.ContentType = SniffContentType(chunk);
      // BOMHeaderTotalOfBytes is 0 without a mark, so this removes nothing then.
      chunk.remove_prefix(info.BOMHeaderTotalOfBytes);
    }
    lines.Add(chunk);
    // Since ReadFull returns short only at the end, stopping here avoids one more read that would
    // return 0.
    if (n < buf.size()) break;  // a short fill means the end of the file
  }
  lines.Finish();

  if (info.ByteOrderMark.empty()) info.ByteOrderMark = "ANSI";
  // Line sizes of 3 and 5 with no control bytes give VB, and all lines of 4 give FB. A file with
  // no lines also gives FB, because both sizes are 0.
  if (info.MinimumLineSize == info.MaximumLineSize) {
    info.RecordFormat = "FB";
  } else if (info.TotalBinaryCharacters > 0) {
    info.RecordFormat = "U";
  } else {
    info.RecordFormat = "VB";
  }
  info.HashSHA256 = digest->Finish();
  return info;
}

std::string FileContentInfo::String() const {
  // The zero time is shown unconverted; any other time is converted to local time.
  Time shown = ModificationTime.IsZero() ? ModificationTime : ModificationTime.Local();
  std::string when = shown.Format(kIsoDateTimeLayout);
  // The 32 raw digest bytes go into a string that is printed with the %x verb below.
  std::string hash(reinterpret_cast<const char*>(HashSHA256.data()), HashSHA256.size());
  std::string out;
  out += Format("Path............................: %s\n", Path);
  out += Format("Name............................: %s\n", Name);
  out += Format("Modification time...............: %s\n", when);
  out += Format("Size in bytes...................: %d\n", TotalOfBytes);
  out += Format("Byte order mark (BOM)...........: %s\n", ByteOrderMark);
  out += Format("MIME content type...............: %s\n", ContentType);
  out += Format("Record type.....................: %s\n", RecordFormat);
  out += Format("Line break type.................: %s\n", LineBreakType);
  out += Format("BOM header size.................: %d\n", BOMHeaderTotalOfBytes);
  out += Format("Total of readable characters ...: %d\n", TotalReadableCharacters);
  out += Format("Total of binary characters......: %d\n", TotalBinaryCharacters);
  out += Format("Total of unaccented letter......: %d\n", TotalUnaccentedLetter);
  out += Format("Total of accented letter........: %d\n", TotalAccentedLetter);
  out += Format("Total of numbers................: %d\n", TotalNumbers);
  out += Format("Total of symbols................: %d\n", TotalSymbols);
  out += Format("Total of lines..................: %d\n", TotalLines);
  out += Format("Total of lines with only spaces.: %d\n", TotalLinesWithOnlySpaces);
  out += Format("Maximum line size...............: %d\n", MaximumLineSize);
  out += Format("Minimum line size...............: %d\n", MinimumLineSize);
  out += Format("Hash computed (SHA256)..........: %x\n", hash);
  return out;
}

}  // namespace qor
