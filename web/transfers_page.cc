// The transfer history page.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/format.h"
#include "transfer/transfer_list.h"
#include "web/handlers.h"
#include "web/run_pages.h"

namespace qor::web {
namespace {

constexpr const char* kSuccess = "Success";

// The transfer history's records shown a page at a time, newest first.
constexpr int64_t kTransfersPerPage = 500;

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
  {
    auto lock = ReadRecords();
    records = appConfig.TransferRecords;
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
  tmpl::List page_numbers;
  for (int64_t p = 1; p <= pages; ++p) page_numbers.push_back(tmpl::Value::Int(p, tmpl::Value::Width::W64));
  data.values["Records"] = tmpl::Value::MapOf({
      {"Transfers", tmpl::Value::ListOf(std::move(transfers))},
      {"Page", tmpl::Value::Int(number, tmpl::Value::Width::W64)},
      {"Pages", tmpl::Value::ListOf(std::move(page_numbers))},
      {"Total", tmpl::Value::Int(total, tmpl::Value::Width::W64)},
      {"Shown", tmpl::Value::String(total == 0 ? "" : Format(LanguageForID("TransfersShown"), first + 1, last, total))},
  });
  return page;
}

void handlerTransfers(const Request& request, Response& response) {
  if (!AllowMethods(request, response, {"GET", "POST"})) return;
  if (request.method == "POST" && !IsClearPost(request, response)) return;
  RunOnce(request, response, [&](Response& answer) { Answer(request, answer, TransfersPage(request)); });
}

}  // namespace qor::web
