/*
 * Tests the logs page by calling LogsPage directly with form fields. The fixture fills a Logs
 * folder whose modification times fix the date order, and adds a subfolder and a secret.txt beside
 * the folder. Each call either returns page data or, when the page answered itself, leaves the
 * status, headers and stream in response_. Listing, inline showing, the tail of a large log,
 * download, clearing, the refused names and the missing folder are covered, and so is
 * InlineDisposition's quoting of file names.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "run_fixture.h"
#include "web/handlers.h"
#include "web/run_pages.h"

namespace qor::testing {
namespace {

class LogsPageTest : public RunPagesTest {
 protected:
  void SetUp() override {
    RunPagesTest::SetUp();
    // Entries of the logs folder, oldest first by modification time.
    Make("log.20240102.txt", "second day\n", 2000);
    Make("notes.txt", "not a log\n", 3000);
    Make("log.20240101.txt", "first day\n", 1000);
    std::filesystem::create_directories(app_.Join("Logs/sub"));
    SetTime(app_.Join("Logs/sub"), 4000);
    // secret.txt lies beside the Logs folder and is the target of the names that try to leave it.
    WriteFile(app_.Join("secret.txt"), "outside\n");
  }

  void Make(const std::string& name, const std::string& content, int64_t seconds) {
    WriteFile(app_.Join("Logs/" + name), content);
    SetTime(app_.Join("Logs/" + name), seconds);
  }

  static void SetTime(const std::string& path, int64_t seconds) {
    // The two entries are the access and modification times, both set to the given seconds.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // An ASSERT in a void helper returns only from the helper, but it still fails the test.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static std::vector<std::string> Shown(const web::PageData& data) {
    std::vector<std::string> names;
    for (const auto& v : Records(data).at("Logs").AsList()) names.push_back(v.AsMap().at("File").AsMap().at("Name").AsString());
    return names;
  }

  std::optional<web::PageData> Logs(std::map<std::string, std::string> form) {
    // The response is reset on each call, so a stream or headers from an earlier call cannot pass
    // a later check.
    response_ = web::Response();
    std::optional<web::Page> page = web::LogsPage(Get(std::move(form)), response_);
    if (!page) return std::nullopt;
    return std::move(page->data);
  }

  web::Response response_;
};

TEST_F(LogsPageTest, ListsTheLogsFolderSorted) {
  // The returned OrderType is the opposite of the ot applied: date with "" is oldest first and
  // comes back as "z", while name with "z" is reversed and comes back as "". With no order, the
  // list is newest first and OrderType is "".
  const struct {
    std::string o, ot;
    std::vector<std::string> names;
    std::string order, order_type;
  } cases[] = {
      {"", "", {"sub", "notes.txt", "log.20240102.txt", "log.20240101.txt"}, "date", ""},  // newest first
      {"date", "", {"log.20240101.txt", "log.20240102.txt", "notes.txt", "sub"}, "date", "z"},
      {"name", "z", {"sub", "notes.txt", "log.20240102.txt", "log.20240101.txt"}, "name", ""},
  };
  for (const auto& c : cases) {
    auto data = Logs({{"o", c.o}, {"ot", c.ot}});
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(Shown(*data), c.names) << c.o << "/" << c.ot;
    EXPECT_EQ(Records(*data).at("Order").AsString(), c.order);
    EXPECT_EQ(Records(*data).at("OrderType").AsString(), c.order_type);
    EXPECT_EQ(data->fixed_title, "Logs");
  }
}

TEST_F(LogsPageTest, ShowStreamsTheFileAsText) {
  // A small log is streamed inline as text rather than shown in a page, so no page data comes
  // back.
  auto data = Logs({{"op", "show"}, {"id", "log.20240102.txt"}});
  EXPECT_FALSE(data.has_value());
  ASSERT_TRUE(response_.stream);
  std::string body;
  EXPECT_TRUE(response_.stream([&](std::string_view part) {
    body += part;
    return true;
  }));
  EXPECT_EQ(body, "second day\n");
  EXPECT_EQ(response_.status, 200);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Transfer-Encoding", "Binary"},
      {"Content-Disposition", "inline; filename=\"log.20240102.txt\""},
  };
  for (const auto& h : headers) {
    EXPECT_NE(std::find(response_.headers.begin(), response_.headers.end(), h), response_.headers.end()) << h.first;
  }
}

// A large log shows its last part, from a line's start, with a link to the
// whole file, which is served as a download.
TEST_F(LogsPageTest, ALargeLogShowsItsEndAndDownloadsWhole) {
  std::string big;
  // 3u << 20 is 3 MiB. The lines hold non-ASCII text, so the tail must be cut at a line start
  // rather than at any byte.
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + " São Paulo\n";
  Make("log.big.txt", big, 5000);
  std::optional<web::PageData> data = Logs({{"op", "show"}, {"id", "log.big.txt"}});
  ASSERT_TRUE(data.has_value());
  const std::string tail = Records(*data).at("Tail").AsString();
  // The tail is at most 1u << 20 bytes (1,048,576) and more than 1000.
  EXPECT_LE(tail.size(), 1u << 20);
  EXPECT_GT(tail.size(), 1000u);
  // The tail matches the file's last bytes exactly.
  EXPECT_EQ(big.compare(big.size() - tail.size(), tail.size(), tail), 0);
  // The byte just before the tail is a newline, so the tail begins at a line's start.
  EXPECT_EQ(big[big.size() - tail.size() - 1], '\n');

  // The download streams the whole file as an attachment, with no page.
  EXPECT_FALSE(Logs({{"op", "download"}, {"id", "log.big.txt"}}).has_value());
  EXPECT_EQ(response_.Header("Content-Disposition"), "attachment; filename=\"log.big.txt\"");
  EXPECT_EQ(response_.Header("Content-Type"), "text/plain; charset=utf-8");
  std::string body;
  EXPECT_TRUE(response_.stream([&](std::string_view part) {
    body += part;
    return true;
  }));
  EXPECT_EQ(body, big);
}

// Only a plain entry name of the logs folder is shown; anything else is
// answered like a missing file, and the listing follows.
TEST_F(LogsPageTest, ShowRefusesNamesOutsideTheFolder) {
  // An empty id has its own message; every other refused name is reported like a missing file.
  const std::string not_found = "Could not find requested file. Error: ";
  const struct {
    std::string id;
    std::string error_prefix;
  } cases[] = {
      {"", "Log file not entered"},
      {"../secret.txt", not_found},
      {"..", not_found},
      {".", not_found},
      {"sub/../notes.txt", not_found},
      {"..\\secret.txt", not_found},
      {app_.Join("secret.txt"), not_found},
      {"missing.txt", not_found},
      {" log.20240101.txt", not_found},  // used as sent, not trimmed
  };
  for (const auto& c : cases) {
    auto data = Logs({{"op", "show"}, {"id", c.id}});
    ASSERT_TRUE(data.has_value()) << c.id;
    EXPECT_FALSE(response_.stream) << c.id;
    auto errors = List(*data, "Errors");
    ASSERT_EQ(errors.size(), 1u) << c.id;
    EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
    // The listing that follows the error still shows all four entries.
    EXPECT_EQ(Shown(*data).size(), 4u);
  }
}

TEST_F(LogsPageTest, ClearRemovesOnlyLogFiles) {
  // The clear sends a redirect back to /logs along with its success message.
  auto data = Logs({{"op", "clear"}, {"o", "name"}});
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(List(*data, "Success"), std::vector<std::string>{"Files deleted successfully"});
  EXPECT_EQ(data->redirect, std::optional<std::string>("/logs"));
  // The two log files are gone; notes.txt and the subfolder stay.
  EXPECT_EQ(Shown(*Logs({{"o", "name"}})), (std::vector<std::string>{"notes.txt", "sub"}));
}

TEST_F(LogsPageTest, MissingFolderGivesAnEmptyListAndTheError) {
  {
    auto records = WriteRecords();
    // $Path/none does not exist, so reading the folder fails.
    appConfig.LogsFolder = "$Path/none";
  }
  auto data = Logs({});
  ASSERT_TRUE(data.has_value());
  auto errors = List(*data, "Errors");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Unable to read logs folder. Error: ", 0), 0u) << errors[0];
  EXPECT_TRUE(Shown(*data).empty());
}

// Quotes and backslashes get a backslash before them, while CR, LF and each byte of the two-byte
// "é" become an underscore each, so "é.txt" gives "__.txt".
TEST(InlineDispositionTest, QuotesTheNameSafely) {
  const struct {
    std::string name, value;
  } cases[] = {
      {"log.20240101.txt", "inline; filename=\"log.20240101.txt\""},
      {"a\"b.txt", "inline; filename=\"a\\\"b.txt\""},
      {"a\\b", "inline; filename=\"a\\\\b\""},
      {"a\r\nSet-Cookie: x", "inline; filename=\"a__Set-Cookie: x\""},
      {"é.txt", "inline; filename=\"__.txt\""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::InlineDisposition(c.name), c.value);
}

}  // namespace
}  // namespace qor::testing
