// The logs page: the logs folder's listing, a log shown or downloaded, and
// the folder emptied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/file_system.h"
#include "core/folders.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/paths.h"
#include "web/handlers.h"
#include "web/run_pages.h"
#include "web/template_funcs.h"

namespace qor::web {
namespace {

constexpr const char* kErrors = "Errors";
constexpr const char* kSuccess = "Success";
constexpr size_t kCopyChunk = 64 * 1024;

// The logs folder as the logger resolves it, read anew at every request.
std::string LogsFolder() {
  std::string folder;
  {
    auto records = ReadRecords();
    folder = appConfig.LogsFolder;
  }
  return ResolveFolder(folder);
}

// The listing part of the logs page: "Order", "OrderType" and "Logs".
void AddLogsListing(PageData& data, const std::string& folder, const Request& request) {
  SortedListing listing = ListFolderSorted(folder, request, true, data.messages, "UnableToReadLogFolder");
  tmpl::List logs;
  for (const auto& info : listing.files) logs.push_back(FileInfoValue(info));
  data.values["Records"] = tmpl::Value::MapOf({
      {"Order", tmpl::Value::String(listing.order)},
      {"OrderType", tmpl::Value::String(listing.order_type)},
      {"Logs", tmpl::Value::ListOf(std::move(logs))},
  });
}

// Empties the logs folder; false, with the message, when that failed.
bool ClearLogs(Messages& messages) {
  if (Status s = logger.Clear(); !s.ok()) {
    messages.AddID(kErrors, "UnableToReadLogFolder", {s.message()});
    return false;
  }
  messages.AddID(kSuccess, "FilesDeletedSuccessfully");
  return true;
}

// A log larger than this is shown as its last part of this size, with a
// link to the whole file: a browser lays a plain text of tens of megabytes
// out slowly, and the end of a log is what is read.
constexpr int64_t kLogShownWhole = 1 << 20;

// The page that shows the end of the large log file fd (size bytes),
// starting at a line's start.
Page LogTailPage(int fd, const std::string& name, int64_t size) {
  Page page{"LogTail", {}};
  page.data.fixed_title = name;
  std::string tail(static_cast<size_t>(kLogShownWhole), '\0');
  Result<size_t> n = Files().ReadAt(fd, tail.data(), tail.size(), size - kLogShownWhole, "");
  tail.resize(n.ok() ? *n : 0);
  if (size_t line = tail.find('\n'); line != std::string::npos) tail.erase(0, line + 1);
  page.data.values["Records"] = tmpl::Value::MapOf({
      {"Name", tmpl::Value::String(name)},
      {"Size", tmpl::Value::Int(size, tmpl::Value::Width::W64)},
      {"Note", tmpl::Value::String(Format(LanguageForID("LogShowsLastPart"), FileSize(size)))},
      {"Tail", tmpl::Value::String(std::move(tail))},
  });
  return page;
}

Page NewLogsPage() {
  Page page{"Logs", {}};
  page.data.fixed_title = "Logs";
  return page;
}

// Sets the response up to stream the open log file fd; the file is closed
// when the stream is done with it (or never runs).
void StreamLogFile(int fd, const std::string& name, const std::string& folder, const Request& request,
                   Response& response, bool whole) {
  std::shared_ptr<int> file(new int(fd), [](int* p) {
    Files().CloseQuietly(*p);
    delete p;
  });
  response.status = 200;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("Content-Transfer-Encoding", "Binary");
  response.SetHeader("Content-Disposition",
                     whole ? "attachment; filename=" + QuotedFileName(name) : InlineDisposition(name));
  response.stream = [file, folder, request](const tmpl::Sink& out) {
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
      Result<size_t> n = Files().Read(*file, buffer.data(), buffer.size(), "read");
      if (n.ok() && *n == 0) return true;
      if (!n.ok()) {
        // A read error part-way: the page follows the bytes already sent.
        Page page = NewLogsPage();
        page.data.messages.AddID(kErrors, "UnableToSendFile", {n.message()});
        AddLogsListing(page.data, folder, request);
        Response rendered;
        Render(rendered, page);
        return out(rendered.body);
      }
      if (!out(std::string_view(buffer.data(), *n))) return false;
    }
  };
}

}  // namespace

std::string QuotedFileName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c >= 0x20 && c < 0x7F) {
      quoted += c;
    } else {
      quoted += '_';
    }
  }
  return quoted + "\"";
}

std::string InlineDisposition(const std::string& name) { return "inline; filename=" + QuotedFileName(name); }

int OpenRegularFile(const std::string& path, int* err) {
  Result<int> opened = Files().Open(path, O_RDONLY | O_NONBLOCK, 0, "");
  if (!opened.ok()) {
    *err = opened.status().os_error() == ELOOP ? ENOENT : opened.status().os_error();
    return -1;
  }
  const int fd = *opened;
  Result<struct stat> st = Files().StatOpen(fd, "");
  if (!st.ok() || !S_ISREG(st->st_mode)) {
    Files().CloseQuietly(fd);
    *err = ENOENT;
    return -1;
  }
  return fd;
}

std::optional<Page> LogsPage(const Request& request, Response& response) {
  Page page = NewLogsPage();
  PageData& data = page.data;
  const std::string folder = LogsFolder();
  const std::string op = request.Text("op");
  if (op == "show" || op == "download") {
    const std::string id = request.Raw("id");
    if (id.empty()) {
      data.messages.AddID(kErrors, "LogFileNotEntered");
    } else {
      const std::string path = folder + "/" + id;
      // Only a regular file directly inside the logs folder is shown; any
      // other name, a link (which could lead anywhere) or another kind of
      // entry is answered like a file that does not exist.
      int fd = -1;
      int err = ENOENT;
      // The logs page refuses a backslash too: no log file has one, and
      // in an id it can only be a path written with the other separator.
      if (IsPlainEntryName(id) && id.find('\\') == std::string::npos) fd = OpenRegularFile(path, &err);
      if (fd >= 0) {
        Result<struct stat> st = Files().StatOpen(fd, "");
        if (op == "show" && st.ok() && st->st_size > kLogShownWhole) {
          Page tail = LogTailPage(fd, id, st->st_size);
          Files().CloseQuietly(fd);
          return tail;
        }
        StreamLogFile(fd, id, folder, request, response, op == "download");
        return std::nullopt;
      }
      data.messages.AddID(kErrors, "LogFileNotFound", {PosixError("open " + path, err).message()});
    }
  } else if (op == "clear") {
    ClearLogs(data.messages);
    data.redirect = "/logs";
    return page;
  }
  AddLogsListing(data, folder, request);
  return page;
}

void handlerLogs(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  if (request.method == "POST" && !IsClearPost(request, response)) return;
  RunOnce(request, response, [&](Response& answer) {
    if (std::optional<Page> page = LogsPage(request, answer)) Answer(request, answer, std::move(*page));
  });
}

}  // namespace qor::web
