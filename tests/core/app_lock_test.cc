#include "core/app_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/test_support.h"

namespace qor {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Another process holding the folder: a second open file description of the
// lock file, locked, with what the holder wrote into it.
class OtherOwner {
 public:
  OtherOwner(const std::string& folder, const std::string& text) {
    WriteFile(folder + "/" + kAppLockFileName, text);
    fd_ = ::open((folder + "/" + kAppLockFileName).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherOwner() { Gone(); }
  // The owner ends: the kernel drops its lock.
  void Gone() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(AppLockTest, RefusalNamesTheOwner) {
  struct Case {
    const char* file;  // what the owner wrote
    const char* want;  // the refusal, after "Application folder {<folder>} is in use by "
  };
  const Case cases[] = {
      // A service or the configurator: changes go through its pages.
      {"4242\nqor start -daemon\nconfigurator\n",
       "process 4242 (qor start -daemon): make the change in the configurator it serves, or stop that process "
       "and try again"},
      {"77\nqor mailbox\n", "process 77 (qor mailbox): wait until it ends, or stop that process and try again"},
      // The owner has only just taken the folder and not written yet.
      {"", "another qor process: wait until it ends, or stop it and try again"},
      {"garbage\n", "another qor process: wait until it ends, or stop it and try again"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    OtherOwner owner(dir.path(), c.file);
    Status s = LockApplicationFolder(dir.path(), "qor start", false);
    EXPECT_EQ(s.message(), "Application folder {" + dir.path() + "} is in use by " + c.want) << c.file;
    EXPECT_FALSE(HoldsApplicationFolder(dir.path()));
    // The refused process leaves the owner's words in place.
    EXPECT_EQ(ReadFile(dir.Join(kAppLockFileName)), c.file);
  }
}

TEST(AppLockTest, TakenOnceTheOwnerIsGone) {
  TempDir dir;
  OtherOwner owner(dir.path(), "4242\nqor start\n");
  ASSERT_FALSE(LockApplicationFolder(dir.path(), "qor config", false).ok());
  owner.Gone();

  // The stale file blocks nobody; it now tells about this process.
  ASSERT_TRUE(LockApplicationFolder(dir.path(), "qor", true).ok());
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(ReadFile(dir.Join(kAppLockFileName)), pid + "\nqor\nconfigurator\n");
  EXPECT_TRUE(HoldsApplicationFolder(dir.path()));
  EXPECT_TRUE(HoldsApplicationFolder(dir.path() + "/"));
  EXPECT_FALSE(HoldsApplicationFolder(dir.Join("sub")));

  DescribeApplicationFolderOwner("qor start", false);
  EXPECT_EQ(ReadFile(dir.Join(kAppLockFileName)), pid + "\nqor start\n");

  // One folder per process.
  TempDir other;
  Status second = LockApplicationFolder(other.path(), "qor start", false);
  EXPECT_EQ(second.message(),
            "unable to lock application folder {" + other.path() + "}. Error: this process holds {" + dir.path() + "}");

  UnlockApplicationFolder();
  EXPECT_FALSE(HoldsApplicationFolder(dir.path()));
  // The file stays: removing it could let two processes lock two files.
  EXPECT_TRUE(testing::Exists(dir.Join(kAppLockFileName)));
}

TEST(AppLockTest, MissingFolder) {
  TempDir dir;
  Status s = LockApplicationFolder(dir.Join("missing"), "qor start", false);
  EXPECT_EQ(s.message(), "unable to lock application folder {" + dir.Join("missing") +
                             "}. Error: No such file or directory");
}

// The lock file is open to its owner only, an old one readable by all
// included: another account can neither hold the lock to stop every run
// nor take it, and a run of that account says why it is refused.
TEST(AppLockTest, AnotherAccountCannotHoldTheLock) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  for (bool old_file : {false, true}) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string file = dir.Join(kAppLockFileName);
    if (old_file) {
      WriteFile(file, "");
      ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    }
    ASSERT_TRUE(LockApplicationFolder(dir.path(), "qor start", false).ok());
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << old_file;
    UnlockApplicationFolder();

    // With the folder free, the other account still cannot open the file
    // to lock it.
    EXPECT_TRUE(testing::RunAsNobody([&] {
      if (::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return false;
      return LockApplicationFolder(dir.path(), "qor start", false).message() ==
             "Application folder {" + dir.path() + "} is in use by another account: run qor as the account that "
             "owns {" + file + "}";
    })) << old_file;
    // This account takes it as before.
    EXPECT_TRUE(LockApplicationFolder(dir.path(), "qor start", false).ok());
    UnlockApplicationFolder();
  }
}

}  // namespace
}  // namespace qor
