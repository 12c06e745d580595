// Pages facing hostile entries and values: links placed in the logs and
// keys folders are not followed, and a NUL byte never cuts a path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_fixture.h"
#include "web/editor_pages.h"
#include "web/run_pages.h"
#include "web/static_files.h"

namespace qor::testing {
namespace {

class HostileValuesTest : public RunPagesTest {
 protected:
  void SetUp() override {
    RunPagesTest::SetUp();
    {
      auto records = WriteRecords();
      appConfig.KeysFolder = "$Path/Keys";
    }
    std::filesystem::create_directories(app_.Join("Keys"));
    WriteFile(app_.Join("secret.txt"), "outside\n");
    WriteFile(app_.Join("Logs/log.20240101.txt"), "a log\n");
    WriteFile(app_.Join("Keys/k-key.txt"), "a key\n");
  }

  // What a request for the entry name of the logs or keys page gets: the
  // streamed bytes, or "" when it was refused.
  std::string Served(bool logs, const std::string& name) {
    web::Response response;
    web::Request request = logs ? Get({{"op", "show"}, {"id", name}}) : Get({{"op", "download"}, {"id", name}});
    if (logs) {
      auto page = web::LogsPage(request, response);
      if (page) {
        // Refused like a file that does not exist.
        const auto errors = List(page->data, "Errors");
        const std::string error = errors.size() == 1 ? errors[0] : "";
        EXPECT_EQ(error.rfind("Could not find requested file. Error: ", 0), 0u) << name << ": " << error;
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << name << ": " << error;
      }
    } else {
      EXPECT_FALSE(web::KeysPage(request, response).has_value());
      if (!response.stream) {
        EXPECT_EQ(response.status, 404) << name;
      }
    }
    std::string body;
    if (response.stream) {
      EXPECT_TRUE(response.stream([&](std::string_view part) {
        body += part;
        return true;
      }));
    }
    return body;
  }
};

// The logs and keys pages serve the regular files of their own folder
// only: a link (which could lead to any file the service can read) or
// another kind of entry is not found.
TEST_F(HostileValuesTest, LogsAndKeysPagesServeOnlyTheirOwnRegularFiles) {
  std::filesystem::create_symlink(app_.Join("secret.txt"), app_.Join("Logs/pwlink"));
  std::filesystem::create_symlink("log.20240101.txt", app_.Join("Logs/inner-link"));
  std::filesystem::create_symlink(configPath, app_.Join("Logs/cfglink"));
  WriteFile(configPath, "{}");
  ASSERT_EQ(mkfifo(app_.Join("Logs/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(app_.Join("secret.txt"), app_.Join("Keys/keylink"));
  std::filesystem::create_symlink("k-key.txt", app_.Join("Keys/inner-link"));
  ASSERT_EQ(mkfifo(app_.Join("Keys/fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(app_.Join("Keys/sub"));

  const struct {
    bool logs;
    std::string name;
    std::string served;  // "" when refused
  } cases[] = {
      {true, "log.20240101.txt", "a log\n"},
      {true, "pwlink", ""},      // a link out of the folder
      {true, "cfglink", ""},     // a link to the configuration
      {true, "inner-link", ""},  // a link is never followed, even inside
      {true, "fifo", ""},        // not a regular file (and not waited on)
      {false, "k-key.txt", "a key\n"},
      {false, "keylink", ""},
      {false, "inner-link", ""},
      {false, "fifo", ""},
      {false, "sub", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Served(c.logs, c.name), c.served) << (c.logs ? "logs: " : "keys: ") << c.name;
  }
}

// A NUL byte in a value that names a file is refused: cut at the NUL, the
// path would name another file than the one asked for.
TEST_F(HostileValuesTest, NulInANameIsRefused) {
  auto mb = AddMailbox("BOX");
  AddSendFolder(*mb, "$Path/out", "/up");
  std::filesystem::create_directories(app_.Join("out/sub"));
  WriteFile(app_.Join("out/nul.txt"), "payload");
  std::filesystem::create_directories(app_.Join("root/js"));
  WriteFile(app_.Join("root/js/transfers.js"), "var x;\n");
  const std::string nul(1, '\0');
  const std::string send_error = "Could not read data from file. Error: the file name holds a NUL byte";

  struct Case {
    std::string what;
    std::map<std::string, std::string> form;
    std::string error;  // the one error of the page
    std::string dir;    // the folder shown
  };
  const Case sends[] = {
      {"send id", {{"op", "send"}, {"id", "nul.txt" + nul + ".evil"}}, send_error, app_.Join("out")},
      {"send id in a sub-folder", {{"op", "send"}, {"id", "sub" + nul + "/../nul.txt"}}, send_error,
       app_.Join("out")},
      // A folder to show or to enter: the send folder itself is shown.
      {"dir", {{"dir", app_.Join("out/sub") + nul + "x"}}, "", app_.Join("out")},
      {"folder", {{"op", "in"}, {"folder", "sub" + nul + "x"}}, "", app_.Join("out")},
  };
  for (const Case& c : sends) {
    std::map<std::string, std::string> form = c.form;
    form.emplace("mid", "BOX");
    form.emplace("fid", "$Path/out");
    form.emplace("rfid", "/up");
    web::PageData data = web::SendPage(Get(form)).data;
    std::vector<std::string> expected;
    if (!c.error.empty()) expected.push_back(c.error);
    EXPECT_EQ(List(data, "Errors"), expected) << c.what;
    EXPECT_EQ(Records(data).at("Dir").AsString(), c.dir) << c.what;
  }
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(transferList.Records(-1, 10, -1).empty());

  // A static asset: not the script served under another name and type.
  web::Request request = Get({});
  request.path = "/js/transfers.js" + nul + ".html";
  web::Response response;
  web::ServeAsset(request, response);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_FALSE(response.stream);
}

}  // namespace
}  // namespace qor::testing
