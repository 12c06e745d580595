// A file system for tests that passes every call through to the real one
// and records, in order, what decides whether data lasts: writes, syncs of
// files and folders, renames, removals and the folders it makes, each with
// its path.
//
//   RecordingFileSystem fs;
//   ScopedFileSystem installed(fs);
//   ... run the code under test on files in a temporary folder ...
//   EXPECT_EQ(fs.In(folder), (Steps{{"write", "x"}, {"sync", "x"}, ...}));
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/file_system.h"

namespace qor::testing {

// One recorded call: what ("write", "sync", "sync folder", "rename",
// "remove", "make folder") and on which path; a rename's path is
// "from -> to". A call relative to an open folder names the path that
// folder was opened by, joined with the entry.
struct Step {
  std::string what;
  std::string path;
  bool operator==(const Step&) const = default;
};
using Steps = std::vector<Step>;
// How a failed expectation shows a step: {what, path}.
inline void PrintTo(const Step& step, std::ostream* out) { *out << "{" << step.what << ", " << step.path << "}"; }

// Only calls that succeed are recorded. Consecutive writes to one file are
// one step. Thread-safe.
class RecordingFileSystem : public FileSystem {
 public:
  Result<int> Open(const std::string& path, int flags, mode_t mode, std::string_view context,
                   FinalLink link) override;
  Status Write(int fd, std::string_view data, std::string_view context) override;
  Status WriteAt(int fd, std::string_view data, off_t offset, std::string_view context) override;
  Status Sync(int fd, std::string_view context) override;
  Status Close(int fd, std::string_view context) override;
  Status SyncFolder(const std::string& folder, std::string_view context) override;
  Status Rename(const std::string& from, const std::string& to, std::string_view context) override;
  Status RenameNoReplace(const std::string& from, const std::string& to, std::string_view context) override;
  Status Remove(const std::string& path, std::string_view context) override;
  Result<int> OpenAt(int dir, const std::string& name, int flags, mode_t mode, std::string_view context) override;
  Status MakeFolderAt(int dir, const std::string& name, mode_t mode, std::string_view context) override;
  Status RemoveAt(int dir, const std::string& name, std::string_view context) override;

  // Calls watch with each step as it is recorded, on the thread that made
  // it: a test can look at the world at that moment. Set it before the
  // code under test runs.
  void OnStep(std::function<void(const Step&)> watch) { watch_ = std::move(watch); }

  // Every step so far.
  Steps All() const;
  // The steps whose paths lie in folder (a rename when either side does),
  // with folder and the "/" after it cut from their paths; folder itself
  // becomes "."; consecutive writes to one file among them are one step.
  Steps In(const std::string& folder) const;

 private:
  void Record(std::string what, std::string path);
  std::string PathOf(int fd) const;
  std::string PathAt(int dir, const std::string& name) const;

  std::function<void(const Step&)> watch_;
  mutable std::mutex mu_;
  std::map<int, std::string> open_;  // guarded by mu_: descriptor -> path
  Steps steps_;                      // guarded by mu_
};

}  // namespace qor::testing
