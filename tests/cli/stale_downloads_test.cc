// The start-up clean-up of the temporary folder and of the application
// folder, observed by running the built qor in a temporary application
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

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

// Files with a download's temporary name go whatever their age, unless a
// process holds them (a download still writing), and only in a run that
// owns the folder; so do the temporary files of a configuration save. One
// line counts each kind.
TEST(StaleDownloadsTest, StartUpRemovesUnheldDownloadAndSaveFiles) {
  constexpr time_t kHour = 3600;
  const std::string random = "abcdefghijklmnopqrstuvwxyzABCD01";  // 32 letters and digits
  const std::string stamp = "24122023235959.999";
  const struct {
    std::string name;
    time_t age;
    bool folder;
    bool held;
    bool removed;
  } cases[] = {
      {"Temp/" + random + stamp, 48 * kHour, false, false, true},                   // a download's, two days old
      {"Temp/Y" + random.substr(1) + stamp, 0, false, false, true},                 // a fresh one nobody holds
      {"Temp/W" + random.substr(1) + stamp, 48 * kHour, false, true, false},        // still being written
      {"Temp/" + random.substr(1) + stamp, 48 * kHour, false, false, false},        // 31 random characters
      {"Temp/" + random + "24122023235959-999", 48 * kHour, false, false, false},   // not the time's form
      {"Temp/" + random.substr(0, 31) + "-" + stamp, 48 * kHour, false, false, false},
      {"Temp/notes.txt", 48 * kHour, false, false, false},
      {"Temp/X" + random.substr(1) + stamp, 48 * kHour, true, false, false},  // a folder
      {"config.json.Ab3xYz", 0, false, false, true},  // a save that was cut short
      {"config.json.bak", 0, false, false, false},
      {"config.json.Ab3xYz7", 0, false, false, false},
  };
  TempDir app;
  std::filesystem::create_directories(app.Join("Temp"));
  std::vector<int> holds;
  for (const auto& c : cases) {
    const std::string path = app.Join(c.name);
    if (c.folder) {
      std::filesystem::create_directories(path);
    } else {
      WriteFile(path, "partial");
    }
    SetAge(path, c.age);
    if (c.held) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      holds.push_back(fd);
    }
  }

  // A run that does not own the folder leaves them: the owner's downloads
  // may still be writing there.
  auto beside = RunQor(app.path(), {"version"});
  EXPECT_EQ(beside.status, 0) << beside.out;
  for (const auto& c : cases) EXPECT_TRUE(Exists(app.Join(c.name))) << c.name;

  auto r = RunQor(app.path(), {"start"});

  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& c : cases) EXPECT_EQ(Exists(app.Join(c.name)), !c.removed) << c.name;
  const std::string logs = AllLogs(app.path());
  EXPECT_NE(logs.find("Removed {2} files of unfinished downloads from {" + app.Join("Temp") + "}"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Removed {1} temporary files of configuration saves from {" + app.path() + "}"),
            std::string::npos)
      << logs;
  for (int fd : holds) ::close(fd);
}

}  // namespace
}  // namespace qor
