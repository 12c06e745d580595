/*
 * Checks the file-system layer behind Files(): listing folders, opening with or without following
 * a final link, writing whole buffers, and the rule that each error reads "<context>: <system
 * reason>", or just the reason when the context is empty.
 */
#include "core/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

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
  Result<std::vector<FolderEntry>> entries = Files().ListFolder(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.message();
  std::vector<std::pair<std::string, bool>> got;
  for (const FolderEntry& e : *entries) got.emplace_back(e.name, e.is_folder);
  // Dot files are listed but . and .. are not, names sort by byte value so capitals come first,
  // and folders are marked.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{".hidden", false}, {"B", false}, {"a", true}, {"b", false}}));
  // The free ListFolder gives the same order as names only.
  EXPECT_EQ(*ListFolder(dir.path()), (std::vector<std::string>{".hidden", "B", "a", "b"}));
}

TEST(ListFolderTest, MissingFolderIsNotFound) {
  TempDir dir;
  Result<std::vector<std::string>> names = ListFolder(dir.Join("missing"));
  ASSERT_FALSE(names.ok());
  // A missing folder is flagged as not found, so callers can tell it from other failures.
  EXPECT_TRUE(names.status().IsNotFound());
  EXPECT_EQ(names.message(), "open " + dir.Join("missing") + ": No such file or directory");
}

TEST(FileSystemTest, OpenFollowsAFinalLinkOnlyWhenAsked) {
  TempDir dir;
  testing::WriteFile(dir.Join("file"), "text");
  ASSERT_EQ(::symlink("file", dir.Join("link").c_str()), 0);
  const std::string link = dir.Join("link");
  Result<int> refused = Files().Open(link, O_RDONLY, 0, "open " + link);
  ASSERT_FALSE(refused.ok());
  // By default a final symbolic link is refused with ELOOP rather than followed.
  EXPECT_EQ(refused.status().os_error(), ELOOP);
  EXPECT_EQ(refused.message(), "open " + link + ": Too many levels of symbolic links");
  Result<int> followed = Files().Open(link, O_RDONLY, 0, "open " + link, FinalLink::kFollow);
  ASSERT_TRUE(followed.ok()) << followed.message();
  // Descriptors are opened close-on-exec, so child processes do not inherit them.
  EXPECT_EQ(::fcntl(*followed, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  Files().CloseQuietly(*followed);
}

TEST(FileSystemTest, ErrorsCarryTheContextAndTheReason) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  EXPECT_EQ(Files().SyncFolder(missing, "sync x").message(), "sync x: No such file or directory");
  // An empty context gives the bare reason, with no colon.
  EXPECT_EQ(Files().Rename(missing, dir.Join("b"), "").message(), "No such file or directory");
  EXPECT_EQ(Files().Remove(dir.path(), "remove " + dir.path()).message(),
            "remove " + dir.path() + ": Is a directory");
  EXPECT_EQ(Files().SyncFile(missing, "sync " + missing).message(), "sync " + missing + ": No such file or directory");
  EXPECT_EQ(Files().StatVolume(missing, missing).status().message(), missing + ": No such file or directory");
  EXPECT_EQ(Files().CheckAccess(missing, R_OK, missing).message(), missing + ": No such file or directory");
  EXPECT_EQ(Files().ResolvePath(missing, "").status().message(), "No such file or directory");
  EXPECT_EQ(Files().Read(-1, nullptr, 1, "read x").status().message(), "read x: Bad file descriptor");
  EXPECT_EQ(Files().Truncate(-1, 0, "truncate x").message(), "truncate x: Bad file descriptor");

  Result<int> folder = Files().Open(dir.path(), O_RDONLY | O_DIRECTORY, 0, "");
  ASSERT_TRUE(folder.ok()) << folder.message();
  EXPECT_EQ(Files().RemoveAt(*folder, "missing", "remove missing").message(),
            "remove missing: No such file or directory");
  // Removing .. through the folder handle is refused as a directory.
  EXPECT_EQ(Files().RemoveAt(*folder, "..", "").message(), "Is a directory");
  Files().CloseQuietly(*folder);
}

// The error names what was written, or is the bare reason; data larger
// than a pipe holds goes through whole.
TEST(FileSystemTest, WriteWritesEverythingOrNamesTheFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'x');
  std::string read_back;
  // The reader drains the pipe concurrently; without it the writer would block once the pipe is
  // full.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(Files().Write(fds[1], data, "write pipe").ok());
  ::close(fds[1]);
  // Closing the write end first gives the reader end of file, so join returns.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(read_back, data);

  EXPECT_EQ(Files().Write(-1, "a", "write nowhere").message(), "write nowhere: Bad file descriptor");
  EXPECT_EQ(Files().Write(-1, "a", "").message(), "Bad file descriptor");
  // Writing nothing succeeds even on an invalid descriptor.
  EXPECT_TRUE(Files().Write(-1, "", "nothing to write").ok());
}

}  // namespace
}  // namespace qor
