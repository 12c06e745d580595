/*
 * Checks that both "version" and its short form "ver" exit with 0 and print one line built from
 * the program version, architecture and OS constants.
 */
#include <gtest/gtest.h>

#include "core/build_info.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::RunQor;
using testing::TempDir;

TEST(VersionTest, PrintsClientNameFromBuildWords) {
  TempDir app;
  std::string expected =
      std::string("qor-") + kProgramVersion + "-" + kBuildArch + "-" + kBuildOS + "\n";
  // Both spellings must give identical output.
  for (const char* word : {"version", "ver"}) {
    auto r = RunQor(app.path(), {word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, expected) << word;
  }
}

}  // namespace
}  // namespace qor
