#include "core/list_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace qor {
namespace {

using testing::TempDir;

TEST(ListFolderTest, SortedWithoutDotsAndWithFolders) {
  TempDir dir;
  testing::WriteFile(dir.Join("b"), "");
  testing::WriteFile(dir.Join("B"), "");
  testing::WriteFile(dir.Join(".hidden"), "");
  ASSERT_EQ(::mkdir(dir.Join("a").c_str(), 0755), 0);
  Result<std::vector<FolderEntry>> entries = ListFolderEntries(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.message();
  std::vector<std::pair<std::string, bool>> got;
  for (const FolderEntry& e : *entries) got.emplace_back(e.name, e.is_folder);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{".hidden", false}, {"B", false}, {"a", true}, {"b", false}}));
  EXPECT_EQ(*ListFolder(dir.path()), (std::vector<std::string>{".hidden", "B", "a", "b"}));
}

TEST(ListFolderTest, MissingFolderIsNotFound) {
  TempDir dir;
  Result<std::vector<std::string>> names = ListFolder(dir.Join("missing"));
  ASSERT_FALSE(names.ok());
  EXPECT_TRUE(names.status().IsNotFound());
  EXPECT_EQ(names.message(), "open " + dir.Join("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace qor
