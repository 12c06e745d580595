#include "cli/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/output_file.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/line_ends.h"

namespace qor {
namespace {

constexpr size_t kBufferSize = 1 << 20;

struct FdCloser {
  int fd;
  ~FdCloser() { Files().CloseQuietly(fd); }
};

// Collects small runs into a fixed buffer and writes it to fd when full.
class BufferedWriter {
 public:
  BufferedWriter(int fd, const std::string& path) : fd_(fd), context_("write " + path) { buf_.reserve(kBufferSize); }

  Status Write(std::string_view data) {
    if (buf_.size() + data.size() > kBufferSize) {
      if (Status s = Flush(); !s.ok()) return s;
      if (data.size() >= kBufferSize) return Files().Write(fd_, data, context_);
    }
    buf_.append(data);
    return Status::OK();
  }

  Status Flush() {
    Status s = Files().Write(fd_, buf_, context_);
    buf_.clear();
    return s;
  }

 private:
  int fd_;
  std::string context_;  // names the file in a write error
  std::string buf_;
};

}  // namespace

Status ConvertFileEndLine(const std::string& src, const std::string& dst, std::string_view eol) {
  Result<int> opened = Files().Open(src, O_RDONLY, 0, "open " + src, FinalLink::kFollow);
  if (!opened.ok()) return opened.status();
  const int in = *opened;
  FdCloser close_in{in};

  // The output would replace the input by its own conversion, and a folder
  // as src must fail before anything is written.
  Result<struct stat> in_st = Files().StatOpen(in, "");
  if (in_st.ok() && S_ISDIR(in_st->st_mode)) return PosixError("read " + src, EISDIR);
  bool same = src == dst;
  if (!same && in_st.ok()) {
    Result<struct stat> out_st = Files().Stat(dst, FinalLink::kFollow, "");
    same = out_st.ok() && SameFile(*in_st, *out_st);
  }
  if (same) return Status::Error(Format("input file {%s} and output file {%s} are the same file", src, dst));

  // Written under a temporary name and put in place only when complete; any
  // failure below leaves dst as it was (the destructor discards).
  Result<OutputFile> out = OutputFile::Open(dst);
  if (!out.ok()) return out.status();

  BufferedWriter writer(out->fd(), dst);
  LineEndWriter write = [&writer](std::string_view run) { return writer.Write(run); };
  LineEndConverter converter(eol);
  std::vector<char> buf(kBufferSize);
  const std::string context = "read " + src;
  for (;;) {
    Result<size_t> n = Files().Read(in, buf.data(), buf.size(), context);
    if (!n.ok()) return n.status();
    if (*n == 0) {
      if (Status s = converter.Finish(write); !s.ok()) return s;
      if (Status s = writer.Flush(); !s.ok()) return s;
      return out->Commit();
    }
    if (Status s = converter.Convert(std::string_view(buf.data(), *n), write); !s.ok()) {
      return s;
    }
  }
}

}  // namespace qor
