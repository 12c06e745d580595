#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "crypto/crypt.h"
#include "run_fixture.h"
#include "support/peers.h"
#include "transfer/manager.h"
#include "web/run_pages.h"

namespace qor::testing {
namespace {

class SendPageTest : public RunPagesTest {
 protected:
  void SetUp() override {
    RunPagesTest::SetUp();
    base_ = app_.Join("out");
    std::filesystem::create_directories(base_ + "/sub");
    WriteFile(base_ + "/a.txt", "alpha");
    WriteFile(base_ + "/sub/b.txt", "beta");
    WriteFile(app_.Join("secret.txt"), "outside");
    std::filesystem::create_directory_symlink(app_.path(), base_ + "/link-out");
    std::filesystem::create_symlink(app_.Join("secret.txt"), base_ + "/file-link");
    std::filesystem::create_directory_symlink(base_ + "/sub", base_ + "/inner-link");
    mb_ = AddMailbox("BOX");
    folder_ = AddSendFolder(*mb_, "$Path/out", "/up");
    {
      auto records = WriteRecords();
      folder_->RunAsync = "async $Local";
      folder_->RunSync = "sync $Local";
    }
  }

  static std::string Dir(const web::PageData& data) { return Records(data).at("Dir").AsString(); }

  // A request for the send folder with the other values given.
  static web::Request For(std::map<std::string, std::string> form) {
    form.emplace("mid", "BOX");
    form.emplace("fid", "$Path/out");
    form.emplace("rfid", "/up");
    return Get(std::move(form));
  }

  std::string base_;
  std::shared_ptr<Mailbox> mb_;
  std::shared_ptr<SenderFolder> folder_;
};

TEST_F(SendPageTest, ParameterMessages) {
  const std::string unreadable = "Unable to read directory. Error: ";
  const struct {
    std::map<std::string, std::string> form;
    std::string first_error;
  } cases[] = {
      {{}, "Mailbox not entered."},
      {{{"mid", "BOX"}}, "Files receiving folder not entered."},
      {{{"mid", "NONE"}, {"fid", "$Path/out"}, {"rfid", "/up"}}, "Mailbox {NONE} not found."},
      // Compared with the stored texts: the expanded form is another folder.
      {{{"mid", "BOX"}, {"fid", app_.Join("out")}, {"rfid", "/up"}}, "Upload folder {" + app_.Join("out") + "} not found"},
      {{{"mid", "BOX"}, {"fid", "$Path/out"}, {"rfid", "/UP"}}, "Upload folder {$Path/out} not found"},
      // A folder named by a request is not listed before its send folder is known.
      {{{"mid", "NONE"}, {"fid", "$Path/out"}, {"dir", app_.path()}}, "Mailbox {NONE} not found."},
  };
  for (const auto& c : cases) {
    web::PageData data = web::SendPage(Get(c.form)).data;
    auto errors = List(data, "Errors");
    ASSERT_EQ(errors.size(), 2u) << c.first_error;
    EXPECT_EQ(errors[0], c.first_error);
    EXPECT_EQ(errors[1].rfind(unreadable, 0), 0u) << errors[1];
    EXPECT_EQ(Dir(data), "");
    EXPECT_TRUE(Records(data).at("Files").AsList().empty());
  }
  web::PageData data = web::SendPage(Get({{"mid", "BOX"}, {"fid", "$Path/out"}})).data;
  EXPECT_EQ(Records(data).at("Mailbox").AsString(), "BOX");
  EXPECT_EQ(Records(data).at("Folder").AsString(), "$Path/out");
  EXPECT_EQ(Records(data).at("RemoteFolder").AsString(), "");
  EXPECT_EQ(Records(web::SendPage(Get({})).data).count("Mailbox"), 0u);
}

// The folder shown never leaves the send folder: not by "dir", "in" or
// "up", nor through a link that leads out.
TEST_F(SendPageTest, NavigationStaysInsideTheSendFolder) {
  const std::string b = app_.Join("out");
  const struct {
    std::string dir, op, folder, shown;
  } cases[] = {
      {"", "", "", b},
      {".", "", "", b},
      {"..", "", "", b},
      {b + "/sub", "", "", b + "/sub"},
      {"$Path/out/sub/", "", "", b + "/sub"},
      {b, "up", "", b},  // up at the send folder stays there
      {b + "/sub", "up", "", b},
      {b, "in", "sub", b + "/sub"},
      {b, "in", "", b},
      {b + "/sub", "in", "../sub", b + "/sub"},
      {b, "in", "../..", b},
      {b, "in", "/sub", b + "/sub"},
      {"/etc", "", "", b},
      {b + "/../", "", "", b},
      {b + "/link-out", "", "", b},  // a link leading out
      {b, "in", "link-out", b},
      {b + "/inner-link", "", "", b + "/inner-link"},  // a link that stays inside
  };
  for (const auto& c : cases) {
    web::PageData data = web::SendPage(For({{"dir", c.dir}, {"op", c.op}, {"folder", c.folder}})).data;
    EXPECT_EQ(Dir(data), c.shown) << c.dir << " " << c.op << " " << c.folder;
    EXPECT_FALSE(data.messages.Has("Errors")) << c.dir << " " << c.op << " " << c.folder;
  }
  web::PageData data = web::SendPage(For({})).data;
  EXPECT_EQ(Records(data).at("Root").AsString(), b);  // the top, where "Back" ends
  EXPECT_EQ(Records(data).at("Order").AsString(), "name");
  EXPECT_EQ(Records(data).at("OrderType").AsString(), "z");
  EXPECT_EQ(Records(data).at("Files").AsList().size(), 5u);
}

TEST_F(SendPageTest, SendRefusesFilesItMayNotSend) {
  const std::string b = app_.Join("out");
  const std::string unreadable = "Could not read data from file. Error: ";
  const std::string outside = unreadable + "file outside of the send folder";
  const struct {
    std::string dir, id, error;
  } cases[] = {
      {b, "", "File to be sent not entered."},
      {b, "missing.txt", unreadable},
      {b, "../secret.txt", outside},
      {b, "../../etc/passwd", outside},
      {b + "/sub", "../a.txt", outside},  // climbs out of the folder shown
      {b, "file-link", outside},          // a link to a file outside
      {b, "link-out/secret.txt", outside},
      {b, "/etc/passwd", unreadable},     // taken inside the folder shown
  };
  for (const auto& c : cases) {
    web::PageData data = web::SendPage(For({{"dir", c.dir}, {"op", "send"}, {"id", c.id}})).data;
    auto errors = List(data, "Errors");
    ASSERT_EQ(errors.size(), 1u) << c.id;
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
    if (c.error == outside) {
      EXPECT_EQ(errors[0], outside);
    }
    EXPECT_EQ(Dir(data), c.dir);
  }
  EXPECT_TRUE(Queued().empty());
  EXPECT_TRUE(transferList.Records(-1, 10, -1).empty());
}

TEST_F(SendPageTest, SendQueuesOneManualUpload) {
  web::PageData data = web::SendPage(For({{"op", "send"}, {"id", "sub/b.txt"}})).data;
  EXPECT_EQ(List(data, "Success"), std::vector<std::string>{"File {b.txt} added to transfer queue."});
  EXPECT_EQ(Dir(data), app_.Join("out"));

  auto jobs = Queued();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& job = jobs[0];
  EXPECT_EQ(job->mailbox, mb_);
  EXPECT_TRUE(job->manual);
  EXPECT_FALSE(job->test);
  EXPECT_EQ(job->done, nullptr);
  EXPECT_EQ(job->receiveFolder, nullptr);
  auto transfers = job->Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  const auto& t = transfers[0];
  EXPECT_EQ(t->Mailbox, mb_);
  EXPECT_EQ(t->Local, app_.Join("out/sub/b.txt"));
  EXPECT_EQ(t->Remote, "/up/sub/b.txt");
  EXPECT_EQ(t->Mode, ModeUpload);
  EXPECT_EQ(t->Backup, "");
  EXPECT_EQ(t->EndLine, "");
  EXPECT_FALSE(t->Test);
  EXPECT_EQ(t->Size, 4);
  EXPECT_FALSE(t->ModTime.IsZero());
  EXPECT_EQ(t->RunAsync, "async $Local");
  EXPECT_EQ(t->RunSync, "sync $Local");
  EXPECT_EQ(transferList.Records(-1, 10, -1), transfers);

  // The same file again, while the first is still queued: an alert, no job.
  data = web::SendPage(For({{"dir", app_.Join("out/sub")}, {"op", "send"}, {"id", "b.txt"}})).data;
  EXPECT_EQ(List(data, "Alerts"), std::vector<std::string>{"File {b.txt} already added to transmission queue."});
  EXPECT_FALSE(data.messages.Has("Success"));
  EXPECT_TRUE(Queued().empty());

  // After it failed it can be sent again.
  t->End("failed", 1);
  data = web::SendPage(For({{"op", "send"}, {"id", "sub/b.txt"}})).data;
  EXPECT_EQ(List(data, "Success"), std::vector<std::string>{"File {b.txt} added to transfer queue."});
  EXPECT_EQ(Queued().size(), 1u);
}

// A file of the send folder itself leaves it after the upload as a
// scheduled upload's file does: to the folder's backup folder. A file of a
// sub-folder, which no run lists, stays where it is.
TEST_F(SendPageTest, AFileOfTheFolderItselfGoesToItsBackup) {
  {
    auto records = WriteRecords();
    folder_->Backup = "$Path/sent";
  }
  const struct {
    std::string dir, id;
    TransferMode mode;
    std::string backup;
  } cases[] = {
      {"", "a.txt", ModeUploadWithBackup, app_.Join("sent/a.txt")},
      {"", "sub/b.txt", ModeUpload, ""},
      {app_.Join("out/sub"), "b.txt", ModeUpload, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    transferList.Clear();
    web::SendPage(For({{"dir", c.dir}, {"op", "send"}, {"id", c.id}}));
    auto jobs = Queued();
    ASSERT_EQ(jobs.size(), 1u);
    const auto t = jobs[0]->Transfers().at(0);
    EXPECT_EQ(t->Mode, c.mode);
    EXPECT_EQ(t->Backup, c.backup);
  }
}

// A file sent by hand, then a run of the mailbox against a real server: the
// file goes out once.
TEST_F(SendPageTest, AManualSendAndThenARunSendOnce) {
  TempDir peer_dir;
  AsyncsshPeer server(peer_dir.path(), AsyncsshMode::kSftp, "acme", "secret");
  ASSERT_TRUE(server.ok()) << server.error();
  std::filesystem::create_directories(server.root() + "/up");
  WriteFile(app_.Join("known_hosts"), "");
  {
    const std::string password = *Encrypt("secret", MachineKey());
    auto records = WriteRecords();
    appConfig.AuthorizedKeys = app_.Join("known_hosts");
    mb_->Port = server.port();
    mb_->User = "acme";
    mb_->Password = password;
    mb_->PasswordAuthentication = true;
    folder_->Backup = "$Path/sent";
    folder_->RunAsync = "";
    folder_->RunSync = "";
  }
  AgentPool pool(1);
  pool.Push(std::make_shared<TransferAgent>(&pool));
  Manager manager(&pool);
  JobQueue jobs(10), done(10);
  std::thread worker([&] { manager.ProcessJobs(jobs); });

  web::SendPage(For({{"op", "send"}, {"id", "a.txt"}}));
  auto sent = Queued();
  ASSERT_EQ(sent.size(), 1u);
  auto run = std::make_shared<Job>();  // send and receive now: lists the folder
  run->mailbox = mb_;
  run->manual = true;
  for (const auto& job : {sent[0], run}) {
    job->done = &done;
    ASSERT_TRUE(jobs.Push(job));
    ASSERT_TRUE(WaitUntil([&] { return done.TryPop().has_value(); }));
  }
  jobs.Close();
  worker.join();

  EXPECT_EQ(sent[0]->Result(), 0) << sent[0]->ResultMessage();
  EXPECT_EQ(ReadFile(server.root() + "/up/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(app_.Join("sent/a.txt")), "alpha");
  for (const auto& t : run->Transfers()) EXPECT_NE(t->Local, app_.Join("out/a.txt")) << "the run sent it again";
}

// A job queue that no longer takes jobs: the file is not reported queued,
// and its transfer ends failed instead of waiting for ever.
TEST_F(SendPageTest, AClosedJobQueueEndsTheTransferFailed) {
  queue_.Close();
  web::PageData data = web::SendPage(For({{"op", "send"}, {"id", "a.txt"}})).data;
  EXPECT_EQ(List(data, "Errors"), std::vector<std::string>{"Not queued: the transfer service is stopping."});
  EXPECT_FALSE(data.messages.Has("Success"));
  auto transfers = transferList.Records(-1, 10, -1);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0]->Ended().IsZero());
  EXPECT_EQ(transfers[0]->Status(), 1);
}

}  // namespace
}  // namespace qor::testing
