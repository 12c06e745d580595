// The start-up clean-up of the temporary folder, observed by running the
// built qor in a temporary application folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::RunQor;
using testing::TempDir;
using testing::WriteFile;

void SetAge(const std::string& path, time_t seconds) {
  const time_t when = std::time(nullptr) - seconds;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every log line the run wrote.
std::string AllLogs(const std::string& app) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app + "/Logs")) {
    if (e.is_regular_file()) all += ReadFile(e.path().string());
  }
  return all;
}

// Only files that have a download's temporary name and that have not
// changed for more than a day go, and only in a run that owns the folder;
// one line counts them.
TEST(StaleDownloadsTest, StartUpRemovesOldDownloadFilesOnly) {
  constexpr time_t kHour = 3600;
  const std::string random = "abcdefghijklmnopqrstuvwxyzABCD01";  // 32 letters and digits
  const std::string stamp = "24122023235959.999";
  const struct {
    std::string name;
    time_t age;
    bool folder;
    bool removed;
  } cases[] = {
      {random + stamp, 48 * kHour, false, true},                   // a download's, two days old
      {"Z" + random.substr(1) + stamp, 25 * kHour, false, true},   // just over a day
      {"Y" + random.substr(1) + stamp, 23 * kHour, false, false},  // may still be running
      {random.substr(1) + stamp, 48 * kHour, false, false},        // 31 random characters
      {random + "24122023235959-999", 48 * kHour, false, false},   // not the time's form
      {random.substr(0, 31) + "-" + stamp, 48 * kHour, false, false},
      {"notes.txt", 48 * kHour, false, false},
      {"X" + random.substr(1) + stamp, 48 * kHour, true, false},  // a folder
  };
  TempDir app;
  std::filesystem::create_directories(app.Join("Temp"));
  for (const auto& c : cases) {
    const std::string path = app.Join("Temp/" + c.name);
    if (c.folder) {
      std::filesystem::create_directories(path);
    } else {
      WriteFile(path, "partial");
    }
    SetAge(path, c.age);
  }

  // A run that does not own the folder leaves them: the owner's downloads
  // may still be writing there.
  auto beside = RunQor(app.path(), {"version"});
  EXPECT_EQ(beside.status, 0) << beside.out;
  for (const auto& c : cases) EXPECT_TRUE(Exists(app.Join("Temp/" + c.name))) << c.name;

  auto r = RunQor(app.path(), {"start"});

  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& c : cases) EXPECT_EQ(Exists(app.Join("Temp/" + c.name)), !c.removed) << c.name;
  EXPECT_NE(AllLogs(app.path()).find("Removed {2} files of unfinished downloads from {" + app.Join("Temp") + "}"),
            std::string::npos)
      << AllLogs(app.path());
}

}  // namespace
}  // namespace qor
