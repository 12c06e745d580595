#include "core/helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;

TEST(CounterTest, DistinctValuesAcrossThreads) {
  Counter c;
  EXPECT_EQ(c.Inc(), 1);
  EXPECT_EQ(c.Inc(), 2);
  std::vector<int64_t> a, b;
  std::thread ta([&] { for (int i = 0; i < 1000; ++i) a.push_back(c.Inc()); });
  std::thread tb([&] { for (int i = 0; i < 1000; ++i) b.push_back(c.Inc()); });
  ta.join();
  tb.join();
  std::set<int64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(*all.begin(), 3);
  EXPECT_EQ(*all.rbegin(), 2002);
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_.Join("file"), "x");
  }

  TempDir dir_;
  testing::ScopedAppPath app_path_{dir_.Join("app")};
};

TEST_F(FolderTest, CreateFolderIfNotExist) {
  const std::string file = dir_.Join("file");
  struct Case {
    std::string folder, want, error;
  } cases[] = {
      // Creates the application folder too, and a second call just returns.
      {"$Path/Logs", appPath + "/Logs", ""},
      {"$Path/Logs", appPath + "/Logs", ""},
      {"$Path/a/../b/", appPath + "/a/../b/", ""},
      {file, "", "provided folder {" + file + "} is not a folder"},
      {file + "/sub", "",
       "unable to create folder {" + file + "/sub}. Error: stat " + file + "/sub: Not a directory"},
      {"", "", "unable to create folder {}. Error: mkdir : No such file or directory"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = CreateFolderIfNotExist(c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.folder << ": " << r.message();
      EXPECT_EQ(*r, c.want);
      struct stat st;
      ASSERT_EQ(::stat(r->c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(r.message(), c.error) << c.folder;
    }
  }
  // "$Path" is named unexpanded; a parent that is a file stops creation.
  testing::WriteFile(appPath + "/plain", "x");
  EXPECT_EQ(CreateFolderIfNotExist("$Path/plain/x/y").message(),
            "unable to create folder {$Path/plain/x/y}. Error: stat " + appPath +
                "/plain/x/y: Not a directory");
  EXPECT_EQ(CreateFolderIfNotExist("$Path/plain").message(),
            "provided folder {$Path/plain} is not a folder");
  // Never cut at a NUL byte, which would create another folder.
  const std::string nul = std::string("$Path/cut") + '\0' + "/x";
  EXPECT_EQ(CreateFolderIfNotExist(nul).message(),
            "unable to create folder {" + nul + "}. Error: the name holds a NUL byte");
  EXPECT_FALSE(testing::Exists(appPath + "/cut"));
}

TEST_F(FolderTest, ResolvedFoldersIgnoreWorkingDirectory) {
  EXPECT_EQ(ResolveFolder("Logs"), appPath + "/Logs");
  EXPECT_EQ(ResolveFolder("./Logs/"), appPath + "/Logs");
  EXPECT_EQ(ResolveFolder("$Path/Temp"), appPath + "/Temp");
  EXPECT_EQ(ResolveFolder("/var/x"), "/var/x");
  EXPECT_EQ(ResolveFolder(""), "");

  Result<std::string> r = CreateResolvedFolderIfNotExist("Keys");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, appPath + "/Keys");
  EXPECT_TRUE(testing::Exists(appPath + "/Keys"));
  testing::WriteFile(appPath + "/f", "");
  EXPECT_EQ(CreateResolvedFolderIfNotExist("f").message(), "provided folder {f} is not a folder");
}

TEST(NormalizeFolderNameTest, ReplacesTheTenCharacters) {
  EXPECT_EQ(NormalizeFolderName("Mail box/2024: A|B*?"), "Mail_box_2024__A_B__");
  EXPECT_EQ(NormalizeFolderName("a\\b<c>d\"e"), "a_b_c_d_e");
  EXPECT_EQ(NormalizeFolderName("Plain-Name.1"), "Plain-Name.1");
}

TEST(TextHelpersTest, AsciiCaseLeavesOtherBytes) {
  EXPECT_EQ(AsciiLower("Mixed-CASE_09 \xC3\x89"), "mixed-case_09 \xC3\x89");
  EXPECT_EQ(AsciiUpper("Mixed-case_09 \xC3\xA9"), "MIXED-CASE_09 \xC3\xA9");
}

TEST(TextHelpersTest, TrimAsciiSpaceKeepsOtherBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xC2\xA0" "a\xC2\xA0", "\xC2\xA0" "a\xC2\xA0"},  // a no-break space is text here
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimAsciiSpace(in), want) << in;
}

TEST(TextHelpersTest, EscapeHTMLWritesTheFiveCharacters) {
  EXPECT_EQ(EscapeHTML(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML(std::string_view("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(EscapeHTML(""), "");
}

// The error names what was written, or is the bare reason; data larger
// than a pipe holds goes through whole.
TEST(WriteAllTest, WritesEverythingOrNamesTheFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'x');
  std::string read_back;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(fds[1], data, "write pipe").ok());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read_back, data);

  EXPECT_EQ(WriteAll(-1, "a", "write nowhere").message(), "write nowhere: Bad file descriptor");
  EXPECT_EQ(WriteAll(-1, "a", "").message(), "Bad file descriptor");
  EXPECT_TRUE(WriteAll(-1, "", "nothing to write").ok());
}

}  // namespace
}  // namespace qor
