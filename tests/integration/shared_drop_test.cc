// A send folder shared with other accounts (a drop folder of mode 1777) and
// qor running as a service account of its own: the built qor, run as
// nobody, against a real sshd.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

using nlohmann::json;
using testing::Exists;
using testing::KeyPair;
using testing::MakeKeyPair;
using testing::NamesIn;
using testing::ReadFile;
using testing::RunProgram;
using testing::RunResult;
using testing::SshdPeer;
using testing::TempDir;
using testing::WriteFile;

namespace fs = std::filesystem;

// Gives path to the account.
void Give(const std::string& path, const testing::Account& account) {
  ASSERT_EQ(::lchown(path.c_str(), account.uid, account.gid), 0) << path;
}

// Files that qor's account cannot take out of the send folder (another
// account's file in a folder with the sticky bit, an immutable file) are
// never sent, run after run; the account's own file is sent once and goes
// to the backup folder.
TEST(SharedDropTest, FilesThatCannotLeaveAreNeverSent) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  TempDir peers, app;
  SshdPeer sshd(peers.Join("sshd"));
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  KeyPair client = MakeKeyPair(app.path(), "client", "ed25519", false, "");
  sshd.Authorize(client.public_line);
  fs::create_directories(sshd.root() + "/in");
  const std::string drop = app.Join("drop");
  fs::create_directories(drop);
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
  WriteFile(drop + "/theirs.txt", "root's");  // readable by all, removable by root only
  WriteFile(drop + "/mine.txt", "mine");
  WriteFile(drop + "/frozen.txt", "frozen");
  json mb = {{"address", "127.0.0.1"},
             {"port", sshd.port()},
             {"user", sshd.user()},
             {"publickey_authentication", true},
             {"sessions", 1},
             {"protocol", "SFTP"},
             {"connection_interval", 0},
             {"send_folders", {{{"local", drop}, {"remote", sshd.root() + "/in"}, {"backup", "$Path/sent"}}}}};
  json config = {{"managers", 1},
                 {"transfer_agents", 1},
                 {"disable_autoupdate", true},
                 {"private_key", client.private_path},
                 {"mailboxes", {{"DROP", mb}}}};
  WriteFile(app.Join("config.json"), config.dump(2));
  // The build may sit where nobody cannot enter (a home folder).
  ASSERT_NE(testing::SharedQor(), "");
  ASSERT_EQ(symlink(testing::SharedQor().c_str(), app.Join("qor").c_str()), 0);
  for (const std::string& path : {app.path(), app.Join("config.json"), client.private_path, drop + "/mine.txt",
                                  drop + "/frozen.txt", app.Join("qor")}) {
    ASSERT_NO_FATAL_FAILURE(Give(path, *nobody));
  }
  testing::ScopedInodeFlag frozen(drop + "/frozen.txt", FS_IMMUTABLE_FL);
  if (!frozen.ok()) GTEST_SKIP() << frozen.reason();

  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv",
                                              "--reuid=" + std::to_string(nobody->uid),
                                              "--regid=" + std::to_string(nobody->gid),
                                              "--clear-groups",
                                              app.Join("qor"),
                                              "start"};
  for (int run = 1; run <= 3; ++run) {
    RunResult r = RunProgram(as_nobody);
    EXPECT_EQ(r.status, 1) << "run " << run << ": the files not sent are errors\n" << r.out << r.err;
  }

  EXPECT_EQ(NamesIn(sshd.root() + "/in"), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(ReadFile(app.Join("sent/mine.txt")), "mine");
  EXPECT_EQ(NamesIn(drop), (std::vector<std::string>{"frozen.txt", "theirs.txt"}));
  std::string logs;
  for (const auto& e : fs::directory_iterator(app.Join("Logs"))) logs += ReadFile(e.path());
  auto count = [&](const std::string& part) {
    int64_t n = 0;
    for (size_t at = logs.find(part); at != std::string::npos; at = logs.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Starting sending of {"), 1) << logs;
  const std::string eperm = ": " + std::string(std::strerror(EPERM)) + " (";
  EXPECT_EQ(count("File {" + drop + "/theirs.txt} not sent: it cannot be moved to backup folder {" +
                  app.Join("sent/theirs.txt") + "}. Error: " + drop + "/theirs.txt" + eperm +
                  "the file belongs to another account in a folder with the sticky bit)"),
            3)
      << logs;
  EXPECT_EQ(count("File {" + drop + "/frozen.txt} not sent: it cannot be moved to backup folder {" +
                  app.Join("sent/frozen.txt") + "}. Error: " + drop + "/frozen.txt" + eperm + "the file is immutable)"),
            3)
      << logs;
}

}  // namespace
}  // namespace qor
