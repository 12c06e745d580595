// The send lister facing links placed in a send folder and folders
// configured twice, and the transfers that a job carries ready-made: their
// numbers and their folders.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "engine_fixture.h"
#include "transfer/listing.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::SshdPeer;
using testing::WriteFile;

class ListingTest : public testing::EngineTest {
 protected:
  // A mailbox "MB" on a real sshd whose send folder "out" moves what it
  // sent into "bk", and the user nobody_ that files and links are given to.
  // Skips the test where no file can be given to another user.
  void StartLinkMailbox() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link or a file to another user";
    nobody_ = getpwnam("nobody");
    if (nobody_ == nullptr) GTEST_SKIP() << "no user nobody on this machine";
    ASSERT_NO_FATAL_FAILURE(StartSshd());
    StartEngine(1);
    mb_ = KeyMailbox("MB", sshd_->port(), sshd_->user(), 1);
    std::filesystem::create_directories(app_.Join("out"));
    std::filesystem::create_directories(app_.Join("bk"));
    AddSend(*mb_, "$Path/out", sshd_->root(), "$Path/bk");
  }

  const passwd* nobody_ = nullptr;
  std::shared_ptr<Mailbox> mb_;
};

// A link is sent only when it and its target have the same owner; any
// other link is skipped with one warning and stays where it is.
TEST_F(ListingTest, SendFolderLinksNeedTheOwnerOfTheirTarget) {
  ASSERT_NO_FATAL_FAILURE(StartLinkMailbox());
  if (IsSkipped()) return;
  const passwd* nobody = nobody_;
  SshdPeer& sshd = *sshd_;
  auto mb = mb_;
  WriteFile(app_.Join("mine.txt"), "mine");
  WriteFile(app_.Join("secret.txt"), "secret");
  WriteFile(app_.Join("theirs.txt"), "theirs");
  ASSERT_EQ(chown(app_.Join("theirs.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  const struct {
    std::string name;
    std::string target;  // "" for a plain file
    bool link_to_nobody;
    std::string sent;    // the content that arrives; "" when skipped
  } cases[] = {
      {"plain.txt", "", false, "plain"},
      {"same-owner", app_.Join("mine.txt"), false, "mine"},
      // A link someone else placed, pointing at the service's file.
      {"pwlink", app_.Join("secret.txt"), true, ""},
      // The service's link to someone else's file.
      {"to-theirs", app_.Join("theirs.txt"), false, ""},
  };
  for (const auto& c : cases) {
    const std::string path = app_.Join("out/" + c.name);
    if (c.target.empty()) {
      WriteFile(path, "plain");
    } else {
      std::filesystem::create_symlink(c.target, path);
    }
    if (c.link_to_nobody) {
      ASSERT_EQ(lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  }

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  const std::string log = Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = app_.Join("out/" + c.name);
    const std::string warning = "] [MB] Symbolic link {" + path + "} is skipped: it and its target have different owners\n";
    if (!c.sent.empty()) {
      EXPECT_EQ(ReadFile(sshd.root() + "/" + c.name), c.sent);
      EXPECT_TRUE(std::filesystem::is_symlink(app_.Join("bk/" + c.name)) || Exists(app_.Join("bk/" + c.name)));
      EXPECT_EQ(Count(log, warning), 0);
    } else {
      EXPECT_FALSE(Exists(sshd.root() + "/" + c.name));
      EXPECT_TRUE(std::filesystem::is_symlink(path));  // never moved to backup
      EXPECT_FALSE(std::filesystem::is_symlink(app_.Join("bk/" + c.name)));
      EXPECT_EQ(Count(log, warning), 1) << log;
    }
  }
  EXPECT_NE(log.find("] [MB] Found {2} files and {0} folders in {" + app_.Join("out") + "}"), std::string::npos);
  EXPECT_EQ(job->Transfers().size(), 2u);
  EXPECT_EQ(ReadFile(app_.Join("secret.txt")), "secret");
}

// An upload opens what its entry leads to at that moment: a link to another
// owner's file that stands there now (put in place after the listing, or
// named by a manual send or a batch line) is refused, and stays where it is.
TEST_F(ListingTest, UploadRefusesALinkToAnotherOwnersFile) {
  ASSERT_NO_FATAL_FAILURE(StartLinkMailbox());
  if (IsSkipped()) return;
  const passwd* nobody = nobody_;
  SshdPeer& sshd = *sshd_;
  auto mb = mb_;
  WriteFile(app_.Join("secret.txt"), "secret");
  const std::string link = app_.Join("out/pwlink");
  std::filesystem::create_symlink(app_.Join("secret.txt"), link);
  ASSERT_EQ(lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  auto t = std::make_shared<Transfer>();
  t->Mailbox = mb;
  t->Local = link;
  t->Remote = sshd.root() + "/pwlink";
  t->Backup = app_.Join("bk/pwlink");
  t->Mode = ModeUploadWithBackup;
  job->AddTransfer(t);
  Run(job);

  EXPECT_EQ(t->Status(), 1);
  EXPECT_NE(Log().find("Unable to open file {" + link + "}. Error: symbolic link and its target have different owners"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(Exists(sshd.root() + "/pwlink"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::is_symlink(app_.Join("bk/pwlink")));
}

// A job that carries its transfers (a manual send) numbers them when it
// takes its process number: one whose server is down still shows real
// numbers, not 0-0.
TEST_F(ListingTest, GivenTransfersAreNumberedBeforeTheSessionOpens) {
  StartEngine(1);
  testing::ClosedPort closed;
  auto mb = KeyMailbox("DOWN", closed.port(), "u", 1);
  AddSend(*mb, "$Path/out", "/in");
  WriteFile(app_.Join("a.txt"), "a");
  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  std::vector<std::shared_ptr<Transfer>> given;
  for (const char* name : {"a.txt", "b.txt"}) {
    auto t = std::make_shared<Transfer>();
    t->Mailbox = mb;
    t->Local = app_.Join(name);
    t->Remote = std::string("/in/") + name;
    job->AddTransfer(t);
    given.push_back(t);
  }
  Run(job);

  EXPECT_EQ(job->Result(), 1);
  ASSERT_GT(given[0]->Number().ProcessID, 0);
  for (size_t k = 0; k < given.size(); ++k) {
    EXPECT_EQ(given[k]->Number().ProcessID, given[0]->Number().ProcessID);
    EXPECT_EQ(given[k]->Number().TransferID, static_cast<int64_t>(k + 1));
    EXPECT_EQ(given[k]->Status(), 1);
  }
  auto json = given[1]->JSON();
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"transfer_id\":\"" + std::to_string(given[0]->Number().ProcessID) + "-2\""),
            std::string::npos)
      << *json;
}

// Two folders of one mailbox that name the same folders, written another
// way by hand in "config.json": each file is queued once, with a warning,
// for an upload and for a download alike.
TEST_F(ListingTest, AFolderPairConfiguredTwiceTransfersOnce) {
  ASSERT_NO_FATAL_FAILURE(StartSshd());
  StartEngine(2);
  auto mb = KeyMailbox("TWICE", sshd_->port(), sshd_->user(), 2);
  const std::string remote = sshd_->root();
  std::filesystem::create_directories(remote + "/in");
  std::filesystem::create_directories(remote + "/out");
  std::filesystem::create_directories(app_.Join("out"));
  AddSend(*mb, "$Path/out", remote + "/in", "$Path/bk");
  AddSend(*mb, app_.Join("out/"), remote + "/in/", "$Path/bk");
  AddReceive(*mb, "$Path/in", remote + "/out");
  AddReceive(*mb, "$Path/./in", remote + "//out");
  WriteFile(app_.Join("out/up.txt"), "up");
  WriteFile(remote + "/out/down.txt", "down");

  auto job = RunMailbox(mb);

  EXPECT_EQ(job->Result(), 0) << job->ResultMessage();
  EXPECT_EQ(job->TransferCount(), 2u);
  EXPECT_EQ(ReadFile(remote + "/in/up.txt"), "up");
  EXPECT_EQ(ReadFile(app_.Join("bk/up.txt")), "up");
  EXPECT_EQ(ReadFile(app_.Join("in/down.txt")), "down");
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Starting sending of {"), 1) << log;
  EXPECT_EQ(Count(log, "Starting reception of {"), 1) << log;
  const std::string again = " by another folder with the same local and remote folder: it is transferred once";
  EXPECT_NE(log.find("] [TWICE] {" + app_.Join("out/up.txt") + "} is already queued for {" + remote +
                     "/in/up.txt}" + again),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] [TWICE] {" + remote + "/out/down.txt} is already queued for {" + app_.Join("in/down.txt") +
                     "}" + again),
            std::string::npos)
      << log;
}

// A download given ready-made (a batch line) into a folder that does not
// exist yet: the folder is made as a receive folder's is, before anything
// is received; where it cannot be made the transfer fails with the reason
// and the server's file stays.
TEST_F(ListingTest, GivenDownloadsMakeTheirFolder) {
  ASSERT_NO_FATAL_FAILURE(StartSshd());
  StartEngine(1);
  auto mb = KeyMailbox("GET", sshd_->port(), sshd_->user(), 1);
  AddReceive(*mb, "$Path/in", sshd_->root() + "/none");
  const std::string remote = sshd_->root() + "/g.txt";
  WriteFile(remote, "got");
  WriteFile(app_.Join("blocker"), "a file where a folder should be");
  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  std::vector<std::shared_ptr<Transfer>> given;
  for (const char* local : {"new/deeper/g.txt", "blocker/g.txt"}) {
    auto t = std::make_shared<Transfer>();
    t->Mailbox = mb;
    t->Local = app_.Join(local);
    t->Remote = remote;
    t->Mode = ModeDownload;
    job->AddTransfer(t);
    given.push_back(t);
  }
  Run(job);

  EXPECT_EQ(given[0]->Status(), 0) << testing::MessagesOf(*given[0]);
  EXPECT_EQ(ReadFile(app_.Join("new/deeper/g.txt")), "got");
  EXPECT_EQ(given[1]->Status(), 1);
  EXPECT_EQ(testing::MessagesOf(*given[1]), "provided folder {" + app_.Join("blocker") + "} is not a folder\n");
  EXPECT_EQ(Count(Log(), "received successfully"), 1) << Log();
  EXPECT_EQ(ReadFile(remote), "got");
}

}  // namespace
}  // namespace qor
