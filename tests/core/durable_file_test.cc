/*
 * Checks replacing a file whole through a temporary sibling: ReplaceFile writes, sets the given
 * mode and renames over the target, while a ReplacingFile dropped without being committed removes
 * its temporary file and leaves the target as it was.
 */
#include "core/durable_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "core/file_system.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;

using Names = std::vector<std::string>;

// Permission bits only; if stat fails the zeroed struct makes this 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ReplaceFileTest, ReplacesWholeWithExactModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.Join("file");
  testing::WriteFile(path, "old content that is longer");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600).ok());
  EXPECT_EQ(testing::ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(testing::NamesIn(dir.path()), Names{"file"});
}

TEST(ReplacingFileTest, UncommittedLeavesThePathAsItWas) {
  TempDir dir;
  const std::string path = dir.Join("file");
  testing::WriteFile(path, "old");
  {
    Result<ReplacingFile> file = ReplacingFile::Create(path, path + ".XXXXXX", 0600, ModeRule::kExact);
    ASSERT_TRUE(file.ok()) << file.message();
    ASSERT_TRUE(Files().Write(file->fd(), "half", "write").ok());
    // While open, the temporary file sits next to the target, making two names.
    EXPECT_EQ(testing::NamesIn(dir.path()).size(), 2u);
  }
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_EQ(testing::NamesIn(dir.path()), Names{"file"});
}

TEST(ReplacingFileTest, Errors) {
  TempDir dir;
  const std::string missing = dir.Join("missing/file");
  Result<ReplacingFile> file = ReplacingFile::Create(missing, missing + ".XXXXXX", 0600, ModeRule::kExact);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.message(), "open " + missing + ": No such file or directory");

  // A folder in the way of the rename: the temporary file goes, the folder stays.
  const std::string folder = dir.Join("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  testing::WriteFile(folder + "/inside", "x");
  // Renaming a file over a non-empty folder fails, and the error names the rename step.
  EXPECT_EQ(ReplaceFile(folder, "text", 0600).message(), "rename " + folder + ": Is a directory");
  EXPECT_EQ(testing::NamesIn(dir.path()), Names{"folder"});
}

}  // namespace
}  // namespace qor
