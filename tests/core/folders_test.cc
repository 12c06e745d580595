/*
 * Checks how configured folder names become folders under the application path: $Path and relative
 * names resolve against appPath, CreateFolderIfNotExist makes a folder with its parents,
 * CheckFolderCanBeMade only tests that it could be made, and NormalizeFolderName replaces
 * characters unfit for a folder name. Errors name the folder as written, then the system step and
 * reason.
 */
#include "core/folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/app.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;

class FolderTest : public ::testing::Test {
 protected:
  // A plain file for the cases that find a file where a folder is expected.
  void SetUp() override {
    testing::WriteFile(dir_.Join("file"), "x");
  }

  TempDir dir_;
  // dir_ is declared first so it exists before this initializer uses it; appPath points at
  // dir_/app, which does not exist until a case creates it.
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
       "unable to create folder {" + file + "/sub}. Error: mkdir " + file + "/sub: Not a directory"},
      {"", "", "unable to create folder {}. Error: mkdir : No such file or directory"},
  };
  // Cases run in order and share the folder, so the second $Path/Logs finds it already made.
  for (const auto& c : cases) {
    Result<std::string> r = CreateFolderIfNotExist(c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.folder << ": " << r.message();
      // The returned path is expanded but not cleaned: a trailing slash and .. stay.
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
            "unable to create folder {$Path/plain/x/y}. Error: mkdir " + appPath +
                "/plain/x/y: Not a directory");
  EXPECT_EQ(CreateFolderIfNotExist("$Path/plain").message(),
            "provided folder {$Path/plain} is not a folder");
  // Never cut at a NUL byte, which would create another folder.
  const std::string nul = std::string("$Path/cut") + '\0' + "/x";
  EXPECT_EQ(CreateFolderIfNotExist(nul).message(),
            "unable to create folder {" + nul + "}. Error: the name holds a NUL byte");
  EXPECT_FALSE(testing::Exists(appPath + "/cut"));
}

// Whether a folder could be made, without making it: it, or the deepest
// of its parents that exists, must be a folder that takes new entries.
TEST_F(FolderTest, CheckFolderCanBeMade) {
  const std::string file = dir_.Join("file");
  ASSERT_EQ(mkdir(dir_.Join("closed").c_str(), 0755), 0);
  const struct {
    std::string folder, error;
  } cases[] = {
      {dir_.path(), ""},
      {"$Path/new/deeper", ""},
      {dir_.Join("closed/new"), ""},
      {file, "provided folder {" + file + "} is not a folder"},
      {file + "/sub", "unable to create folder {" + file + "/sub}. Error: mkdir " + file + "/sub: Not a directory"},
      {file + "/sub/deeper",
       "unable to create folder {" + file + "/sub/deeper}. Error: mkdir " + file + "/sub/deeper: Not a directory"},
      {"", "unable to create folder {}. Error: mkdir : No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFolderCanBeMade(c.folder).message(), c.error) << c.folder;
  }
  // None of the checks made a folder.
  EXPECT_FALSE(testing::Exists(dir_.Join("app/new")));

  // Another account may not write into a folder of root's, such as a
  // parent of a send folder under /srv.
  if (testing::Nobody() == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  // 0755 lets the other account enter dir_ and reach closed, so the refusal comes from closed
  // itself.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::optional<std::string> refused = testing::OutputAsNobody([&] {
    return CheckFolderCanBeMade(dir_.Join("closed/new")).message() + "|" +
           CheckFolderCanBeMade(dir_.Join("closed")).message();
  });
  ASSERT_TRUE(refused.has_value());
  // A missing folder under a closed parent gets the create message naming that parent; an existing
  // closed folder gets the does-not-take-new-files message.
  EXPECT_EQ(*refused, "unable to create folder {" + dir_.Join("closed/new") + "}. Error: " + dir_.Join("closed") +
                          ": Permission denied|folder {" + dir_.Join("closed") +
                          "} does not take new files. Error: " + dir_.Join("closed") + ": Permission denied");
}

TEST_F(FolderTest, ResolvedFoldersIgnoreWorkingDirectory) {
  EXPECT_EQ(ResolveFolder("Logs"), appPath + "/Logs");
  // Relative names resolve against appPath, not the working directory, and are cleaned of ./ and a
  // trailing slash.
  EXPECT_EQ(ResolveFolder("./Logs/"), appPath + "/Logs");
  EXPECT_EQ(ResolveFolder("$Path/Temp"), appPath + "/Temp");
  EXPECT_EQ(ResolveFolder("/var/x"), "/var/x");
  // An empty name stays empty rather than becoming appPath.
  EXPECT_EQ(ResolveFolder(""), "");

  Result<std::string> r = CreateResolvedFolderIfNotExist("Keys");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, appPath + "/Keys");
  EXPECT_TRUE(testing::Exists(appPath + "/Keys"));
  testing::WriteFile(appPath + "/f", "");
  // The error names the folder as given, not resolved.
  EXPECT_EQ(CreateResolvedFolderIfNotExist("f").message(), "provided folder {f} is not a folder");
}

TEST(NormalizeFolderNameTest, ReplacesTheTenCharacters) {
  // Space, slash, colon, bar, star and question mark each become _, as do backslash, angle
  // brackets and double quote below.
  EXPECT_EQ(NormalizeFolderName("Mail box/2024: A|B*?"), "Mail_box_2024__A_B__");
  EXPECT_EQ(NormalizeFolderName("a\\b<c>d\"e"), "a_b_c_d_e");
  // Letters, digits, hyphens and dots are left as they are.
  EXPECT_EQ(NormalizeFolderName("Plain-Name.1"), "Plain-Name.1");
}

}  // namespace
}  // namespace qor
