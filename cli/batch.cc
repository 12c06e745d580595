#include "cli/batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/app.h"
#include "core/ascii.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "transfer/commands.h"

namespace qor {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads a file line by line through a fixed buffer, so that no line can make
// the reader hold more than kMaxBatchLine bytes.
class LineReader {
 public:
  enum class Outcome { kLine, kEnd, kTooLong, kReadError };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its LF into *line; on kReadError *line holds the
  // error text.
  Outcome Next(std::string* line) {
    line->clear();
    bool begun = false;
    for (;;) {
      if (pos_ == end_) {
        if (eof_) return begun ? Outcome::kLine : Outcome::kEnd;
        Result<size_t> n = Files().Read(fd_, buf_, sizeof buf_, "read");
        if (!n.ok()) {
          *line = n.message();
          return Outcome::kReadError;
        }
        if (*n == 0) {
          eof_ = true;
          continue;
        }
        pos_ = 0;
        end_ = *n;
      }
      const char* start = buf_ + pos_;
      const void* lf = std::memchr(start, '\n', end_ - pos_);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : end_ - pos_;
      // The line end counts toward the limit as well.
      if (line->size() + take + 1 > kMaxBatchLine) return Outcome::kTooLong;
      line->append(start, take);
      pos_ += take;
      begun = true;
      if (lf) {
        ++pos_;
        return Outcome::kLine;
      }
    }
  }

 private:
  int fd_;
  char buf_[16384];
  size_t pos_ = 0, end_ = 0;  // the unread part of buf_
  bool eof_ = false;
};

struct Operation {
  const char* name;
  bool upload;
  bool remove;  // the source is deleted (or moved to the backup) afterwards
};

constexpr Operation kOperations[] = {
    {"put", true, false},
    {"putdelete", true, true},
    {"get", false, false},
    {"getdelete", false, true},
};

// The transfer of one non-blank line, or the line's error.
Result<std::shared_ptr<Transfer>> ParseLine(std::string_view line, int64_t number, Config& config) {
  std::vector<std::string> f = Tokens(line);
  if (f.size() < 4) return Status::Error(Format("line %d: invalid parameters, expected 4 found %d", number, f.size()));

  auto mailbox = config.Mailbox(f[0]);
  if (!mailbox.ok()) return Status::Error(Format("line %d: mailbox {%s} not found", number, VisibleText(f[0])));

  const Operation* op = nullptr;
  std::string name = AsciiLower(f[1]);
  for (const Operation& o : kOperations) {
    if (name == o.name) op = &o;
  }
  if (!op) return Status::Error(Format("line %d: invalid operation {%s}", number, VisibleText(f[1])));

  const std::string& local = op->upload ? f[2] : f[3];
  const std::string& remote = op->upload ? f[3] : f[2];
  // A file name with a NUL byte counts as not provided: the system would
  // take it only up to the NUL, which names another file.
  auto missing = [](const std::string& field) {
    return field.empty() || field.find('\0') != std::string::npos;
  };
  if (missing(f[2])) {
    return Status::Error(Format(op->upload ? "line %d: source file name not provided"
                                           : "line %d: remote file name not provided",
                                number));
  }
  if (missing(f[3])) {
    return Status::Error(Format(op->upload ? "line %d: remote file name not provided"
                                           : "line %d: source file name not provided",
                                number));
  }
  // The backup folder is on the source's side.
  if (op->upload && f.size() > 4 && f[4].find('\0') != std::string::npos) {
    return Status::Error(Format("line %d: source file name not provided", number));
  }

  auto t = std::make_shared<Transfer>();
  t->Mailbox = mailbox.value();
  t->Local = ExpandPath(local);
  t->Remote = remote;
  if (op->upload) {
    std::string backup = f.size() > 4 ? ExpandPath(f[4]) : std::string();
    if (!backup.empty()) {
      size_t slash = t->Local.rfind('/');
      t->Backup = Join(backup, slash == std::string::npos ? t->Local : t->Local.substr(slash + 1));
    }
    if (!op->remove) {
      t->Mode = ModeUpload;
    } else {
      t->Mode = backup.empty() ? ModeUploadAndDelete : ModeUploadWithBackup;
    }
  } else {
    t->Mode = op->remove ? ModeDownloadAndDelete : ModeDownload;
  }
  return t;
}

}  // namespace

Result<BatchTable> LoadBatch(const std::string& path, Config& config) {
  auto open = [&] { return Files().Open(path, O_RDONLY, 0, "open " + path, FinalLink::kFollow); };
  Result<int> opened = open();
  while (!opened.ok() && opened.status().os_error() == EINTR) opened = open();
  if (!opened.ok()) {
    return Status::Error(Format("unable to load batch file {%s}. Error: %s", path, opened.message()));
  }
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { Files().CloseQuietly(fd); }
  } closer{fd};

  LineReader reader(fd);
  BatchTable table;
  std::string line;
  for (int64_t number = 1;; ++number) {
    LineReader::Outcome outcome = reader.Next(&line);
    if (outcome == LineReader::Outcome::kEnd) break;
    if (outcome == LineReader::Outcome::kTooLong) {
      return Status::Error(Format("unable to load batch file {%s}. Error: line %d is longer than %d bytes", path,
                                  number, kMaxBatchLine));
    }
    if (outcome == LineReader::Outcome::kReadError) {
      return Status::Error(Format("unable to load batch file {%s}. Error: line %d: %s", path, number, line));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Editors on some systems save a byte-order mark before the first line;
    // it is no part of the mailbox name.
    if (number == 1 && line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());

    std::string_view trimmed = TrimAsciiSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;

    auto transfer = ParseLine(line, number, config);
    if (!transfer.ok()) return transfer.status();

    std::shared_ptr<Transfer> t = std::move(transfer.value());
    BatchEntry* entry = nullptr;
    for (BatchEntry& e : table) {
      if (e.mailbox == t->Mailbox) entry = &e;
    }
    if (!entry) entry = &table.emplace_back(BatchEntry{t->Mailbox, {}});
    entry->transfers.push_back(std::move(t));
  }
  return table;
}

Result<BatchTable> LoadBatch(const std::string& path) { return LoadBatch(path, appConfig); }

}  // namespace qor
