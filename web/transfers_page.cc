// The transfer history page and the logs page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/helpers.h"
#include "core/logger.h"
#include "core/paths.h"
#include "transfer/transfer_list.h"
#include "web/handlers.h"
#include "web/run_pages.h"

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

// The pages' "Clear" buttons post "op" = "clear", and the answer sends the
// browser on to the plain page, so that a reload shows the page and clears
// nothing. A post that asks for anything else is answered 405 here and
// false returned.
bool IsClearPost(const Request& request, Response& response) {
  if (request.Text("op") == "clear") return true;
  httpError(response, 405);
  return false;
}

Page NewLogsPage() {
  Page page{"Logs", {}};
  page.data.fixed_title = "Logs";
  return page;
}

// Sets the response up to stream the open log file fd; the file is closed
// when the stream is done with it (or never runs).
void StreamLogFile(int fd, const std::string& name, const std::string& folder, const Request& request,
                   Response& response) {
  std::shared_ptr<int> file(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  response.status = 200;
  response.SetHeader("Content-Type", "text/plain");
  response.SetHeader("Content-Transfer-Encoding", "Binary");
  response.SetHeader("Content-Disposition", InlineDisposition(name));
  response.stream = [file, folder, request](const tmpl::Sink& out) {
    std::string buffer(kCopyChunk, '\0');
    for (;;) {
      ssize_t n = ::read(*file, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return true;
      if (n < 0) {
        // A read error part-way: the page follows the bytes already sent.
        Page page = NewLogsPage();
        page.data.messages.AddID(kErrors, "UnableToSendFile", {PosixError("read", errno).message()});
        AddLogsListing(page.data, folder, request);
        Response rendered;
        Render(rendered, page);
        return out(rendered.body);
      }
      if (!out(std::string_view(buffer.data(), static_cast<size_t>(n)))) return false;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *err = errno == ELOOP ? ENOENT : errno;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *err = ENOENT;
    return -1;
  }
  return fd;
}

Page TransfersPage(const Request& request) {
  Page page{"Transfers", {}};
  PageData& data = page.data;
  data.title_id = "Transfers";
  if (request.Text("op") == "clear") {
    transferList.Clear();
    data.messages.AddID(kSuccess, "TransfersDeleted");
  }
  int64_t records;
  {
    auto lock = ReadRecords();
    records = appConfig.TransferRecords;
  }
  tmpl::List transfers;
  for (auto& t : transferList.Records(-1, records, -1)) transfers.push_back(tmpl::Value::Record(t));
  data.values["Records"] = tmpl::Value::MapOf({{"Transfers", tmpl::Value::ListOf(std::move(transfers))}});
  return page;
}

std::optional<Page> LogsPage(const Request& request, Response& response) {
  Page page = NewLogsPage();
  PageData& data = page.data;
  const std::string folder = LogsFolder();
  const std::string op = request.Text("op");
  if (op == "show") {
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
        StreamLogFile(fd, id, folder, request, response);
        return std::nullopt;
      }
      data.messages.AddID(kErrors, "LogFileNotFound", {PosixError("open " + path, err).message()});
    }
  } else if (op == "clear") {
    ClearLogs(data.messages);
  }
  AddLogsListing(data, folder, request);
  return page;
}

void handlerTransfers(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  if (request.method == "POST") {
    if (!IsClearPost(request, response)) return;
    transferList.Clear();
    response.SeeOther("/transfers");
    return;
  }
  Render(response, TransfersPage(request));
}

void handlerLogs(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  if (request.method == "POST") {
    if (!IsClearPost(request, response)) return;
    Page page = NewLogsPage();
    if (ClearLogs(page.data.messages)) {
      response.SeeOther("/logs");
      return;
    }
    // A failure is shown with the listing, as on the plain page.
    AddLogsListing(page.data, LogsFolder(), request);
    Render(response, page);
    return;
  }
  if (std::optional<Page> page = LogsPage(request, response)) Render(response, *page);
}

}  // namespace qor::web
