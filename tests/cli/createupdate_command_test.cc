// The createupdate command's own part: its output folder.
#include <gtest/gtest.h>

#include <string>

#include "core/build_info.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::Exists;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

// A publisher names a new folder for each release: it is made, parents
// included. A file in its place is refused before anything is built.
TEST(CreateUpdateCommandTest, MakesItsOutputFolder) {
  TempDir app, src, keys, out;
  WriteFile(src.Join("qor"), "program");
  const std::string sign = testing::MakeSigningKey(keys.path(), "sign");
  auto r = RunQor(app.path(), {"createupdate", "-version", "1.0.0", "-newversion", "1.1.0", "-path", src.path(),
                               "-output", out.Join("release/1.1.0"), "-signkey", sign});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(out.Join("release/1.1.0/updates.json")));
  EXPECT_TRUE(Exists(out.Join(std::string("release/1.1.0/v1.1.0_") + kBuildOS + ".zip")));

  WriteFile(out.Join("file"), "x");
  r = RunQor(app.path(), {"createupdate", "-version", "1.0.0", "-newversion", "1.1.0", "-path", src.path(), "-output",
                          out.Join("file"), "-signkey", sign});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "provided folder {" + out.Join("file") + "} is not a folder\n");
}

}  // namespace
}  // namespace qor
