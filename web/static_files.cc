/*
 * Serves files from disk as HTTP answers, with conditional requests and single byte ranges.
 * ServeFile checks the request path, opens the file and stats the open descriptor, and redirects
 * or refuses folders. It then applies the precondition headers in order: If-Match, or else
 * If-Unmodified-Since, can give 412; If-None-Match, or else If-Modified-Since, can give 304. Next
 * it picks a Content-Type and parses Range. Instead of a body it sets a stream closure that shares
 * the open descriptor and reads the chosen range in chunks when the server writes the answer.
 * ServeAsset and ServeFavicon map their URL paths into the application's "root" folder.
 */
#include "web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/app.h"
#include "core/ascii.h"
#include "core/file_system.h"
#include "core/mime_sniff.h"
#include "core/paths.h"
#include "web/text.h"

namespace qor::web {

namespace {

void PlainError(Response& response, int status, const std::string& text) {
  response.status = status;
  // Headers, body and stream are all replaced, so anything set earlier is lost; a caller that must
  // keep a header saves and restores it.
  response.headers.clear();
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = text + "\n";
  response.stream = nullptr;
  response.stream_length = -1;
}

void OpenError(Response& response, int err) {
  // A name longer than a file name can be names no file.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) {
    PlainError(response, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    PlainError(response, 403, "403 Forbidden");
  } else {
    PlainError(response, 500, "500 Internal Server Error");
  }
}

bool HasDotDot(std::string_view path) {
  size_t i = 0;
  // Elements are split on every '/', empty ones included, and the loop runs while i <= size so
  // that the element after the last slash is checked. "/a/.." yields "", "a", ".." and is refused;
  // "/a..b" is not.
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

// A file descriptor shared by the stream of one answer; closed with it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    // The descriptor closes when its last shared owner, usually the answer's stream closure, is
    // destroyed, so it stays open until the body has been written.
    if (fd >= 0) Files().CloseQuietly(fd);
  }
};

// Writes the bytes of range of file to out; false when the file shrank or
// broke (the answer cannot be completed) or out refused.
bool WriteRange(const OpenFile& file, ByteRange range, const tmpl::Sink& out) {
  std::vector<char> buf(64 * 1024);
  int64_t offset = range.start, left = range.length;
  while (left > 0) {
    // Each read asks for at most 64 KiB, so a range of 100000 bytes is read as 65536 and then
    // 34464.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    Result<size_t> n = Files().ReadAt(file.fd, buf.data(), want, offset, "");
    // A read of zero bytes means the file ended before the range did; returning false stops the
    // loop instead of letting it spin.
    if (!n.ok() || *n == 0) return false;
    if (!out(std::string_view(buf.data(), *n))) return false;
    offset += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
  return true;
}

// kNone means the header is absent or could not be used, so the next check in order decides.
enum class Cond { kNone, kTrue, kFalse };

// Entity tags are not used: only "*" matches.
Cond CheckIfMatch(const Request& r) {
  std::string im = r.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string_view rest = im;
  while (true) {
    size_t comma = rest.find(',');
    if (TrimUnicodeSpace(rest.substr(0, comma)) == "*") return Cond::kTrue;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, int64_t mod) {
  std::string ius = r.Header("If-Unmodified-Since");
  if (ius.empty()) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  // An unparsable date is ignored, as if the header were absent.
  if (!t) return Cond::kNone;
  // Whole seconds are compared: a file modified at or before the given time meets the condition.
  return mod <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r) {
  std::string inm = r.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // The file exists, so "*" fails; a list of tags succeeds, because no entity tag is ever produced
  // that could match it.
  return TrimUnicodeSpace(inm) == "*" ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, int64_t mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.Header("If-Modified-Since");
  if (ims.empty()) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  // A file not modified since the given time gives kFalse, which ServeFile answers with 304.
  return mod <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& r, int64_t mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (ir.front() == '"' || ir.rfind("W/", 0) == 0) return Cond::kFalse;  // an entity tag: none matches
  auto t = ParseHTTPTime(ir);
  // Only a date equal to the file's modification second keeps the range; otherwise the whole file
  // is sent.
  return t && *t == mod ? Cond::kTrue : Cond::kFalse;
}

void NotModified(Response& response) {
  response.status = 304;
  response.body.clear();
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The extension is lowercased first, so "A.PNG" gives "image/png". An empty result tells
  // ServeFile to sniff the content.
  std::string ext = AsciiLower(Ext(name));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

std::string FormatHTTPTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // The day and month names come from fixed tables, so the text does not depend on the locale.
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPTime(std::string_view text) {
  std::string s(text);
  // The three date forms that HTTP accepts are tried in turn: IMF-fixdate, the obsolete RFC 850
  // form with a two-digit year, and the asctime form.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = strptime(s.c_str(), format, &tm);
    // A format counts only when it consumes the whole string; timegm reads the fields as UTC.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  const Status invalid = Status::Error("invalid range");
  if (header.substr(0, kPrefix.size()) != kPrefix) return invalid;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view spec = TrimUnicodeSpace(rest.substr(0, comma));
    // Empty items, as in "bytes=0-1,,5-6", are skipped rather than refused.
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view first = TrimUnicodeSpace(spec.substr(0, dash)), last = TrimUnicodeSpace(spec.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last n bytes. The last none, or any of an empty
        // file, is no range that can be served.
        if (last.empty() || last.front() == '-') return invalid;
        auto n = ParseInt64(last);
        if (!n || *n < 0) return invalid;
        // For a suffix with size 1000, "-300" gives start 700 and length 300. "-5000" is clamped
        // to 1000 and gives start 0. "-0" overlaps nothing.
        if (*n > size) n = size;
        if (*n == 0) {
          no_overlap = true;
        } else {
          r.start = size - *n;
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        auto start = ParseInt64(first);
        if (!start || *start < 0 || first.front() == '+') return invalid;
        // A start at or past the end overlaps nothing. With size 1000, "1000-" is set aside rather
        // than refused, so other specs may still count.
        if (*start >= size) {
          no_overlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = ParseInt64(last);
            if (!end || last.front() == '+' || last.front() == '-' || r.start > *end) return invalid;
            // An end past the file is clamped: with size 1000, "500-5000" gives start 500 and
            // length 500.
            if (*end >= size) end = size - 1;
            r.length = *end - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return Status::OutOfRange("invalid range: failed to overlap");
  return ranges;
}

void ServeFile(const Request& request, Response& response, const std::string& path, BadRange bad_range) {
  // The check is on the URL path, not on path: any ".." element is refused with 400 before
  // anything is opened.
  if (HasDotDot(request.path)) {
    PlainError(response, 400, "invalid URL path");
    return;
  }
  // The system would read such a path only up to its NUL byte, which is
  // another file than the one named.
  if (path.find('\0') != std::string::npos) {
    OpenError(response, ENOENT);
    return;
  }
  auto file = std::make_shared<OpenFile>();
  Result<int> opened = Files().Open(path, O_RDONLY, 0, "", FinalLink::kFollow);
  if (!opened.ok()) {
    OpenError(response, opened.status().os_error());
    return;
  }
  file->fd = *opened;
  // The stat is taken from the open descriptor, so type, size and time describe the file that will
  // be read, not whatever may later stand at the same path.
  Result<struct stat> examined = Files().StatOpen(file->fd, "");
  if (!examined.ok()) {
    OpenError(response, examined.status().os_error());
    return;
  }
  const struct stat& st = *examined;
  if (S_ISDIR(st.st_mode)) {
    // A folder named without its trailing slash gets a 301 to the slashed form, with the query
    // kept; with the slash it is refused.
    if (request.path.empty() || request.path.back() != '/') {
      response.status = 301;
      std::string location = EscapeURLPath(request.path + "/");
      if (!request.raw_query.empty()) location += "?" + request.raw_query;
      response.SetHeader("Location", location);
    } else {
      PlainError(response, 403, "403 Forbidden");  // folders are never listed
    }
    return;
  }

  const int64_t size = st.st_size;
  const int64_t mod = st.st_mtim.tv_sec;
  response.SetHeader("Last-Modified", FormatHTTPTime(mod));

  Cond c = CheckIfMatch(request);
  // If-Unmodified-Since is consulted only when If-Match is absent.
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(request, mod);
  if (c == Cond::kFalse) {
    response.status = 412;
    return;
  }
  switch (CheckIfNoneMatch(request)) {
    case Cond::kFalse:
      if (request.method == "GET" || request.method == "HEAD") {
        NotModified(response);
      } else {
        response.status = 412;
      }
      return;
    case Cond::kNone:
      // If-Modified-Since counts only when If-None-Match is absent.
      if (CheckIfModifiedSince(request, mod) == Cond::kFalse) {
        NotModified(response);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  // Ranges are defined for GET (and so HEAD) only.
  std::string range_header = request.method == "GET" || request.method == "HEAD" ? request.Header("Range") : "";
  // A failed If-Range drops the Range header, so the whole file is sent with 200 instead of a 206
  // part.
  if (!range_header.empty() && CheckIfRange(request, mod) == Cond::kFalse) range_header.clear();

  // A type that the caller set (a download) stays.
  std::string type = response.Header("Content-Type");
  if (type.empty()) type = TypeByExtension(path);
  if (type.empty()) {
    char head[kSniffLength];
    Result<size_t> n = Files().ReadAt(file->fd, head, sizeof head, 0, "");
    type = SniffContentType(std::string_view(head, n.ok() ? *n : 0));
  }

  auto ranges = ParseRange(range_header, size);
  // With BadRange::kIgnore, a malformed or unsatisfiable Range is treated as absent and the whole
  // file is served.
  if (!ranges.ok() && bad_range == BadRange::kIgnore) ranges = std::vector<ByteRange>();
  if (!ranges.ok()) {
    // PlainError clears all headers, so Last-Modified is saved here and set again on the 416.
    std::string last_modified = response.Header("Last-Modified");
    PlainError(response, 416, ranges.message());
    response.SetHeader("Last-Modified", last_modified);
    if (ranges.status().IsOutOfRange()) {
      response.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    }
    return;
  }
  // Several ranges get the whole file: each range would cost an answer part
  // of its own, and a client could ask for thousands of them.
  if (ranges->size() > 1) ranges->clear();

  // The whole file is the default. A single range of start 700 and length 300 in a 1000-byte file
  // gives 206 and "bytes 700-999/1000".
  ByteRange range{0, size};
  response.status = 200;
  response.SetHeader("Content-Type", type);
  if (!ranges->empty()) {
    range = ranges->front();
    response.status = 206;
    response.SetHeader("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                            std::to_string(range.start + range.length - 1) + "/" +
                                            std::to_string(size));
  }
  response.SetHeader("Accept-Ranges", "bytes");
  response.stream_length = range.length;
  // Nothing is read here. The closure keeps the OpenFile alive and copies the range into the sink
  // when the server writes the body, failing on a short read.
  response.stream = [file, range](const tmpl::Sink& out) { return WriteRange(*file, range, out); };
}

void ServeAsset(const Request& request, Response& response) {
  auto [folder, name] = Split(request.path);
  // A request with no file name part is refused with 403 before any file is opened.
  if (name.empty()) {
    PlainError(response, 403, "Forbidden");
    return;
  }
  ServeFile(request, response, Join(appPath, "root", folder, name), BadRange::kRefuse);
}

void ServeFavicon(const Request& request, Response& response) {
  // The "/favicon.ico" route is answered from "img/favicon.png", so its type follows from the
  // ".png" extension.
  ServeFile(request, response, Join(appPath, "root", "img", "favicon.png"), BadRange::kRefuse);
}

}  // namespace qor::web
