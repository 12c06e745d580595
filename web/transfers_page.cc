// The transfer history page.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/format.h"
#include "core/timeutil.h"
#include "transfer/transfer_list.h"
#include "web/handlers.h"
#include "web/run_pages.h"

namespace qor::web {
namespace {

constexpr const char* kSuccess = "Success";

// The transfer history's records shown a page at a time, newest first.
constexpr int64_t kTransfersPerPage = 500;

// The page numbers that the pager offers on either side of the page shown.
constexpr int64_t kPagerReach = 2;

// The pager of page number of pages: first, previous, the numbers up to
// kPagerReach either side of number, next, last; none for one page. Each
// entry has "Number" (the page it leads to), "Current" (it leads to the
// page shown: no link) and, but for the numbers, "Label" (the catalogue id
// of its name) and "Sign" (what it shows).
tmpl::Value PagerValue(int64_t number, int64_t pages) {
  tmpl::List entries;
  auto add = [&](int64_t to, const char* label = "", const char* sign = "") {
    entries.push_back(tmpl::Value::MapOf({
        {"Number", tmpl::Value::Int(to, tmpl::Value::Width::W64)},
        {"Current", tmpl::Value::Bool(to == number)},
        {"Label", tmpl::Value::String(label)},
        {"Sign", tmpl::Value::String(sign)},
    }));
  };
  if (pages <= 1) return tmpl::Value::ListOf(std::move(entries));
  add(1, "FirstPage", "«");
  add(std::max<int64_t>(1, number - 1), "PreviousPage", "‹");
  const int64_t from = std::max<int64_t>(1, std::min(number - kPagerReach, pages - 2 * kPagerReach));
  const int64_t to = std::min(pages, from + 2 * kPagerReach);
  for (int64_t p = from; p <= to; ++p) add(p);
  add(std::min(pages, number + 1), "NextPage", "›");
  add(pages, "LastPage", "»");
  return tmpl::Value::ListOf(std::move(entries));
}

// What the rows of a page show, as a short text that changes when they
// would: which records, their progress, times, status and messages, the
// language, and while one runs, the clock (its elapsed time shows).
std::string RowsState(const std::vector<std::shared_ptr<Transfer>>& shown, int64_t page, int64_t total,
                      const std::string& language) {
  std::string text = language + Format(" %d %d\n", page, total);
  bool running = false;
  for (const auto& t : shown) {
    const Transfer::NumberPair n = t->Number();
    const Transfer::State s = t->Snapshot();
    running = running || (!s.Started.IsZero() && s.Ended.IsZero());
    text += Format("%d-%d %d %d %d %d %d\n", n.ProcessID, n.TransferID, t->Progress.load(), s.Status,
                   s.Started.UnixMilli(), s.Ended.UnixMilli(), static_cast<int64_t>(s.Messages.size()));
  }
  if (running) text += std::to_string(Now().Unix());
  return Revision(text);
}

}  // namespace

bool IsClearPost(const Request& request, Response& response) {
  if (request.Text("op") == "clear") return true;
  httpError(response, 405);
  return false;
}

Page TransfersPage(const Request& request) {
  // "part" = "rows" asks for the rows of the table only: the page's script
  // refreshes them with it.
  Page page{request.Text("part") == "rows" ? "TransferRows" : "Transfers", {}};
  PageData& data = page.data;
  data.title_id = "Transfers";
  if (request.Text("op") == "clear") {
    transferList.Clear();
    data.messages.AddID(kSuccess, "TransfersDeleted");
    data.redirect = "/transfers";
    return page;
  }
  int64_t records;
  std::string language;
  {
    auto lock = ReadRecords();
    records = appConfig.TransferRecords;
    language = appConfig.Language;
  }
  std::vector<std::shared_ptr<Transfer>> newest = transferList.Records(-1, records, -1);
  const int64_t total = static_cast<int64_t>(newest.size());
  const int64_t pages = std::max<int64_t>(1, (total + kTransfersPerPage - 1) / kTransfersPerPage);
  int64_t number = request.Int("page").value_or(1);
  number = std::clamp<int64_t>(number, 1, pages);
  const int64_t first = (number - 1) * kTransfersPerPage;
  const int64_t last = std::min(total, first + kTransfersPerPage);
  tmpl::List transfers;
  for (int64_t i = first; i < last; ++i) transfers.push_back(tmpl::Value::Record(newest[static_cast<size_t>(i)]));
  const std::vector<std::shared_ptr<Transfer>> shown(newest.begin() + first, newest.begin() + last);
  data.values["Records"] = tmpl::Value::MapOf({
      {"Transfers", tmpl::Value::ListOf(std::move(transfers))},
      {"Page", tmpl::Value::Int(number, tmpl::Value::Width::W64)},
      {"Pager", PagerValue(number, pages)},
      {"Total", tmpl::Value::Int(total, tmpl::Value::Width::W64)},
      {"Shown", tmpl::Value::String(total == 0 ? "" : Format(LanguageForID("TransfersShown"), first + 1, last, total))},
      {"State", tmpl::Value::String(RowsState(shown, number, total, language))},
  });
  return page;
}

void handlerTransfers(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  if (request.method == "POST" && !IsClearPost(request, response)) return;
  if (request.method == "GET" && request.Text("part") == "rows") {
    // The refresh of an open page asks with the state it shows: an answer
    // without rows while nothing changed.
    Page rows = TransfersPage(request);
    const std::string tag = "\"" + rows.data.values.at("Records").AsMap().at("State").AsString() + "\"";
    response.SetHeader("ETag", tag);
    response.SetHeader("Cache-Control", "no-store");
    if (request.Header("If-None-Match") == tag) {
      response.status = 304;
      response.body.clear();
      return;
    }
    Render(response, rows);
    return;
  }
  RunOnce(request, response, [&](Response& answer) { Answer(request, answer, TransfersPage(request)); });
}

}  // namespace qor::web
