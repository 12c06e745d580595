// The commands that write files, on a volume that has run out of room:
// each failure names the file it could not write, and nothing half-written
// stays behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qor {
namespace {

using testing::NamesIn;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

TEST(FullVolumeTest, FailuresNameTheirFileAndLeaveNothing) {
  testing::ScopedVolume volume(64 << 10);
  if (!volume.ok()) GTEST_SKIP() << volume.reason();
  TempDir app;
  WriteFile(app.Join("plain.txt"), std::string(100000, 'p') + "\n");
  ASSERT_EQ(
      RunQor(app.path(), {"encryptfile", "-in", app.Join("plain.txt"), "-out", app.Join("plain.enc"), "-key", "k"})
          .status,
      0);
  volume.Fill("filler");
  const std::string out = volume.Join("out");
  struct Case {
    std::vector<std::string> args;
    std::string out;  // the beginning of standard output
  } cases[] = {
      {{"encryptfile", "-in", app.Join("plain.txt"), "-out", out, "-key", "k"},
       "write " + out + ": No space left on device"},
      {{"decryptfile", "-in", app.Join("plain.enc"), "-out", out, "-key", "k"},
       "write " + out + ": No space left on device"},
      {{"convert", "-in", app.Join("plain.txt"), "-out", out}, "write " + out + ": No space left on device"},
      // The key file's name is made by the command.
      {{"createkey", "-d", volume.path()}, "Unable to write key file. Error: write " + volume.path() + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = RunQor(app.path(), c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(NamesIn(volume.path()), std::vector<std::string>{"filler"});
  }
}

}  // namespace
}  // namespace qor
