#include "core/folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/app.h"
#include "support/application.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;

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
       "unable to create folder {" + file + "/sub}. Error: mkdir " + file + "/sub: Not a directory"},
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

}  // namespace
}  // namespace qor
