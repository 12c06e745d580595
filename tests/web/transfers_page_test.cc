#include <gtest/gtest.h>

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
    EXPECT_EQ(Records(data).at("Pages").AsList().size(), 3u);
  }
  EXPECT_EQ(web::TransfersPage(Get({{"part", "rows"}})).name, "TransferRows");
}

}  // namespace
}  // namespace qor::testing
