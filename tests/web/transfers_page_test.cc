#include <gtest/gtest.h>

#include <functional>

#include "run_fixture.h"
#include "web/handlers.h"
#include "web/run_pages.h"

namespace qor::testing {
namespace {

class TransfersPageTest : public RunPagesTest {};

std::vector<int64_t> ShownIDs(const web::PageData& data) {
  std::vector<int64_t> ids;
  for (const auto& v : RunPagesTest::Records(data).at("Transfers").AsList()) {
    ids.push_back(static_cast<const Transfer*>(v.RecordObject())->ProcessID);
  }
  return ids;
}

TEST_F(TransfersPageTest, NewestFirstAtMostTransferRecords) {
  for (int i = 1; i <= 12; ++i) {
    auto t = std::make_shared<Transfer>();
    t->ProcessID = i;
    transferList.Add(t);
  }
  {
    auto records = WriteRecords();
    appConfig.TransferRecords = 10;
  }
  web::PageData data = web::TransfersPage(Get({})).data;
  EXPECT_EQ(ShownIDs(data), (std::vector<int64_t>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  EXPECT_FALSE(data.messages.Has("Success"));

  data = web::TransfersPage(Get({{"op", " clear "}})).data;
  EXPECT_EQ(List(data, "Success"), std::vector<std::string>{"Transfers deleted"});
  EXPECT_EQ(data.redirect, std::optional<std::string>("/transfers"));
  EXPECT_TRUE(ShownIDs(web::TransfersPage(Get({})).data).empty());

  auto later = std::make_shared<Transfer>();
  later->ProcessID = 13;
  transferList.Add(later);
  EXPECT_EQ(ShownIDs(web::TransfersPage(Get({})).data), std::vector<int64_t>{13});
}

// The pages' "Clear" buttons post the form; the answer sends the browser
// on to the plain page, so that a reload clears nothing. No other post is
// an operation of these pages.
TEST_F(TransfersPageTest, ClearPostsAnswerWithTheirPlainPage) {
  WriteFile(app_.Join("Logs/log.20240101.txt"), "a line\n");
  const struct {
    void (*handler)(const web::Request&, web::Response&);
    std::string op;
    int status;
    std::string location;
  } cases[] = {
      {web::handlerTransfers, "clear", 303, "/transfers"},
      {web::handlerLogs, " clear ", 303, "/logs"},
      {web::handlerTransfers, "show", 405, ""},
      {web::handlerLogs, "", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + " " + c.op);
    transferList.Add(std::make_shared<Transfer>());
    web::Request post = Get({{"op", c.op}});
    post.method = "POST";
    web::Response response;
    c.handler(post, response);
    EXPECT_EQ(response.status, c.status);
    // The plain page, with the one-time id of the operation's message.
    const std::string location = response.Header("Location");
    EXPECT_EQ(location.substr(0, location.find('?')), c.location);
    EXPECT_EQ(response.body, "");
  }
  EXPECT_EQ(transferList.Records(-1, 10, -1).size(), 3u);  // those added after the clear
  EXPECT_FALSE(std::filesystem::exists(app_.Join("Logs/log.20240101.txt")));
}

// The history shows the newest records a page at a time; a page number
// outside the pages shows the nearest page.
TEST_F(TransfersPageTest, PagesOfTheNewestFirst) {
  {
    auto records = WriteRecords();
    appConfig.TransferRecords = 100000;
  }
  for (int i = 1; i <= 1203; ++i) {
    auto t = std::make_shared<Transfer>();
    t->ProcessID = i;
    transferList.Add(t);
  }
  const struct {
    std::string page;
    int64_t first, last, number;
  } cases[] = {
      {"", 1203, 704, 1}, {"2", 703, 204, 2}, {"3", 203, 1, 3}, {"9", 203, 1, 3}, {"0", 1203, 704, 1},
  };
  for (const auto& c : cases) {
    web::PageData data = web::TransfersPage(Get({{"page", c.page}})).data;
    std::vector<int64_t> ids = ShownIDs(data);
    ASSERT_FALSE(ids.empty()) << c.page;
    EXPECT_EQ(ids.front(), c.first) << c.page;
    EXPECT_EQ(ids.back(), c.last) << c.page;
    EXPECT_EQ(Records(data).at("Page").AsInt(), c.number) << c.page;
  }
  EXPECT_EQ(web::TransfersPage(Get({{"part", "rows"}})).name, "TransferRows");
}

// The pager as one line: each entry's sign or number, "*" on the one that
// leads to the page shown, and "=N" where it leads elsewhere than it says.
std::string PagerLine(const web::PageData& data) {
  std::string line;
  for (const auto& v : RunPagesTest::Records(data).at("Pager").AsList()) {
    const tmpl::Map& e = v.AsMap();
    const std::string number = std::to_string(e.at("Number").AsInt());
    const std::string sign = e.at("Sign").AsString();
    if (!line.empty()) line += ' ';
    line += sign.empty() ? number : sign + "=" + number;
    if (e.at("Current").AsBool()) line += '*';
  }
  return line;
}

// However long the history, the pager is first, previous, at most five
// numbers around the page shown, next and last.
TEST_F(TransfersPageTest, PagerIsCompact) {
  {
    auto records = WriteRecords();
    appConfig.TransferRecords = 100000;
  }
  for (int i = 1; i <= 5000; ++i) transferList.Add(std::make_shared<Transfer>());  // 10 pages
  const struct {
    std::string page, pager;
  } cases[] = {
      {"1", "«=1* ‹=1* 1* 2 3 4 5 ›=2 »=10"},
      {"2", "«=1 ‹=1 1 2* 3 4 5 ›=3 »=10"},
      {"6", "«=1 ‹=5 4 5 6* 7 8 ›=7 »=10"},
      {"10", "«=1 ‹=9 6 7 8 9 10* ›=10* »=10*"},
  };
  for (const auto& c : cases) EXPECT_EQ(PagerLine(web::TransfersPage(Get({{"page", c.page}})).data), c.pager) << c.page;

  transferList.Clear();
  for (int i = 1; i <= 600; ++i) transferList.Add(std::make_shared<Transfer>());
  EXPECT_EQ(PagerLine(web::TransfersPage(Get({})).data), "«=1* ‹=1* 1* 2 ›=2 »=2");
  transferList.Clear();
  EXPECT_EQ(PagerLine(web::TransfersPage(Get({})).data), "");  // one page: no pager
}

// The open page's refresh asks with the tag of what it shows and gets rows
// only when something changed: progress, an end, a new record.
TEST_F(TransfersPageTest, RefreshGetsRowsOnlyWhenSomethingChanged) {
  ASSERT_TRUE(web::LoadTemplates(std::string(QOR_SOURCE_DIR) + "/root/html").ok());
  auto t = std::make_shared<Transfer>();
  t->Size = 100;
  transferList.Add(t);
  auto refresh = [](const std::string& tag) {
    web::Request r = Get({{"part", "rows"}});
    if (!tag.empty()) r.headers["if-none-match"] = tag;
    web::Response response;
    web::handlerTransfers(r, response);
    return response;
  };
  web::Response first = refresh("");
  EXPECT_EQ(first.status, 200);
  const std::string tag = first.Header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(first.body.find("transfer-rows"), std::string::npos);

  web::Response idle = refresh(tag);
  EXPECT_EQ(idle.status, 304);
  EXPECT_EQ(idle.body, "");
  EXPECT_EQ(idle.Header("ETag"), tag);

  const std::vector<std::function<void()>> changes = {
      [&] { t->Start(); },
      [&] { t->Progress += 40; },
      [&] { t->End("", 0); },
      [&] { t->AddMessage("a note"); },
      [&] { transferList.Add(std::make_shared<Transfer>()); },
  };
  std::string seen = tag;
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    web::Response changed = refresh(seen);
    EXPECT_EQ(changed.status, 200) << i;
    EXPECT_NE(changed.Header("ETag"), seen) << i;
    seen = changed.Header("ETag");
  }
  EXPECT_EQ(refresh(seen).status, 304);
}

}  // namespace
}  // namespace qor::testing
