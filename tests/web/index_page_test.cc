/*
 * Tests the index page handler: how the mailbox list is filtered, the messages each operation
 * produces, which operations queue manual jobs and when they do not, the redirect that shows a
 * message once, and the connection-test round trip. Most tests build a request with Get, call
 * IndexPage and check the returned records and message lists. They read queued jobs back through
 * Queued, or pop them from queue_ in a separate thread acting as the manager. The last test checks
 * NewFoldersText on its own.
 */
#include <gtest/gtest.h>

#include <thread>

#include "run_fixture.h"
#include "web/handlers.h"
#include "web/run_pages.h"

namespace qor::testing {
namespace {

using web::IndexPage;

class IndexPageTest : public RunPagesTest {};

// Collects the keys of the "Mailboxes" record in the order the map yields them, which the search
// cases expect to be byte order. at() throws if the page produced no such record.
std::vector<std::string> Names(const web::PageData& data) {
  std::vector<std::string> names;
  for (const auto& [name, mb] : RunPagesTest::Records(data).at("Mailboxes").AsMap()) names.push_back(name);
  return names;
}

// The cases show that matching ignores letter case even beyond ASCII, trims the search, matches
// anywhere in the name and treats the text literally. An empty search lists every mailbox; a
// search that matches nothing lists none.
TEST_F(IndexPageTest, SearchFiltersNamesIgnoringLetterCase) {
  AddMailbox("Alpha");
  AddMailbox("beta");
  AddMailbox("CAIXA-ÇÃO");
  AddMailbox("alphabet");
  const struct {
    std::string search;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"Alpha", "CAIXA-ÇÃO", "alphabet", "beta"}},  // byte order of the names
      {"ALPHA", {"Alpha", "alphabet"}},
      {"  bet ", {"alphabet", "beta"}},  // trimmed, any position
      {"ção", {"CAIXA-ÇÃO"}},            // beyond ASCII
      {"zzz", {}},                        // nothing, not everything
      {".*", {}},                         // no patterns
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(IndexPage(Get({{"search", c.search}})).data), c.names) << c.search;
  }
}

TEST_F(IndexPageTest, OperationMessages) {
  // ON has an active folder /in and a folder /in/off that is disabled below; OFF is disabled as a
  // whole.
  auto on = AddMailbox("ON");
  AddReceiveFolder(*on, "/in", "/Out");
  auto off_folder = AddReceiveFolder(*on, "/in/off", "/Off");
  auto off = AddMailbox("OFF");
  AddReceiveFolder(*off, "/in", "/Out");
  {
    // The flags change while this records handle is alive, and the block closes it before any page
    // runs.
    auto records = WriteRecords();
    off->Disabled = true;
    off_folder->Disabled = true;
  }
  // sendreceive and test read the mailbox from "mailbox", but receive, auto and importkey read it
  // from "mid", so sendreceive with only "mid" reports a missing mailbox. "test " shows that op is
  // trimmed. "on" and "/out" show that mailbox and folder lookups keep letter case, and "<b>"
  // shows that echoed input is HTML-escaped.
  const struct {
    std::map<std::string, std::string> form;
    std::string list;
    std::string text;
  } cases[] = {
      {{{"op", "test"}}, "Errors", "The mailbox was not provided for the connectivity test."},
      {{{"op", "test"}, {"mailbox", "NONE"}}, "Errors", "Mailbox {NONE} not found."},
      {{{"op", "test "}, {"mailbox", "OFF"}}, "Alerts", "Cannot be executed, mailbox {OFF} is inactive."},
      {{{"op", "sendreceive"}}, "Errors", "The mailbox was not provided for upload and download files."},
      {{{"op", "sendreceive"}, {"mailbox", "OFF"}}, "Alerts", "Cannot be executed, mailbox {OFF} is inactive."},
      {{{"op", "sendreceive"}, {"mid", "ON"}}, "Errors", "The mailbox was not provided for upload and download files."},
      {{{"op", "receive"}}, "Errors", "Mailbox not entered."},
      {{{"op", "receive"}, {"mid", "ON"}}, "Errors", "Files receiving folder not entered."},
      {{{"op", "receive"}, {"mid", "on"}, {"fid", "/in"}}, "Errors", "Mailbox {on} not found."},
      {{{"op", "receive"}, {"mid", "ON"}, {"fid", "/in"}, {"rfid", "/out"}}, "Errors",
       "Download folder {/in} not found."},
      // The manager would drop these jobs unrun.
      {{{"op", "receive"}, {"mid", "OFF"}, {"fid", "/in"}, {"rfid", "/Out"}}, "Alerts",
       "Cannot be executed, mailbox {OFF} is inactive."},
      {{{"op", "receive"}, {"mid", "ON"}, {"fid", "/in/off"}, {"rfid", "/Off"}}, "Alerts",
       "Cannot be executed, folder {/in/off} is inactive."},
      {{{"op", "auto"}}, "Errors", "Mailbox not entered."},
      {{{"op", "auto"}, {"mid", "<b>"}}, "Errors", "Mailbox {&lt;b&gt;} not found."},
      {{{"op", "importkey"}}, "Errors", "Mailbox not entered."},
      {{{"op", "importkey"}, {"mid", "ON"}}, "Errors", "Private key has not been configured."},
  };
  for (const auto& c : cases) {
    web::PageData data = IndexPage(Get(c.form)).data;
    EXPECT_EQ(List(data, c.list), std::vector<std::string>{c.text}) << c.text;
    // Each case must produce exactly its one message and leave the other two lists absent.
    for (const char* other : {"Errors", "Alerts", "Success"}) {
      if (other != c.list) {
        EXPECT_FALSE(data.messages.Has(other)) << c.text;
      }
    }
  }
  // None of the failing or inactive cases may leave a job behind.
  EXPECT_TRUE(Queued().empty());
}

TEST_F(IndexPageTest, UnknownOperationOnlyLists) {
  AddMailbox("ON");
  // "Test" shows that op matching keeps letter case, unlike the trimming in the previous test. An
  // unknown or empty op falls through to the plain list.
  for (const char* op : {"Test", "list", ""}) {
    web::PageData data = IndexPage(Get({{"op", op}, {"mailbox", "ON"}})).data;
    EXPECT_FALSE(data.messages.Has("Errors") || data.messages.Has("Success") || data.messages.Has("Alerts")) << op;
    EXPECT_EQ(Names(data), std::vector<std::string>{"ON"});
  }
  EXPECT_TRUE(Queued().empty());
}

TEST_F(IndexPageTest, ReceiveAndSendReceiveQueueManualJobs) {
  auto mb = AddMailbox("BOX");
  AddReceiveFolder(*mb, "/in/a", "/A");
  auto wanted = AddReceiveFolder(*mb, "/in/b", "/B");
  // Only /in/b is requested, so the job must carry that folder and not /in/a.
  web::PageData data = IndexPage(Get({{"op", "receive"}, {"mid", "BOX"}, {"fid", "/in/b"}, {"rfid", "/B"}})).data;
  EXPECT_EQ(List(data, "Success"), std::vector<std::string>{"Folder added to the transmission queue."});
  data = IndexPage(Get({{"op", "sendreceive"}, {"mailbox", "BOX"}})).data;
  EXPECT_EQ(List(data, "Success"),
            std::vector<std::string>{"Sending and receiving of mailbox {BOX} requested successfully."});

  // Jobs come back in request order. The receive job names its folder, while the sendreceive job
  // has a null receiveFolder. Both are manual, neither is a test, and neither has a done channel,
  // so no caller waits for them.
  auto jobs = Queued();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->mailbox, mb);
  EXPECT_EQ(jobs[0]->receiveFolder, wanted);
  EXPECT_TRUE(jobs[0]->manual);
  EXPECT_FALSE(jobs[0]->test);
  EXPECT_EQ(jobs[0]->done, nullptr);
  EXPECT_EQ(jobs[1]->mailbox, mb);
  EXPECT_EQ(jobs[1]->receiveFolder, nullptr);
  EXPECT_TRUE(jobs[1]->manual);
  EXPECT_FALSE(jobs[1]->test);
  EXPECT_EQ(jobs[1]->done, nullptr);
}

// A run that waits in the queue, or runs, is not queued a second time; once
// it ended, the next one is.
TEST_F(IndexPageTest, SendReceiveAlreadyPendingIsNotQueuedAgain) {
  AddMailbox("BOX");
  const web::Request run = Get({{"op", "sendreceive"}, {"mailbox", "BOX"}});
  EXPECT_TRUE(IndexPage(run).data.messages.Has("Success"));
  web::PageData again = IndexPage(run).data;
  EXPECT_EQ(List(again, "Alerts"), std::vector<std::string>{"Sending and receiving of mailbox {BOX} is already "
                                                            "queued or running; it was not queued again."});
  auto jobs = Queued();
  ASSERT_EQ(jobs.size(), 1u);
  // Ending the job with an empty message and code 0 makes the mailbox free, so the next request
  // succeeds.
  jobs[0]->End("", 0);
  EXPECT_TRUE(IndexPage(run).data.messages.Has("Success"));
  EXPECT_EQ(Queued().size(), 1u);
}

// An operation answers with the plain list, which shows its messages once,
// beside the mailbox they are about.
TEST_F(IndexPageTest, OperationsRedirectToTheListWithTheirMessages) {
  // handlerIndex renders HTML, so it needs the templates loaded.
  ASSERT_TRUE(web::LoadTemplates(std::string(QOR_SOURCE_DIR) + "/root/html").ok());
  AddMailbox("BOX");
  web::Request post = Get({{"op", "sendreceive"}, {"mailbox", "BOX"}});
  post.method = "POST";
  web::Response answer;
  web::handlerIndex(post, answer);
  // A POST is answered with 303, so the browser reloads the list with GET and does not resend the
  // operation.
  ASSERT_EQ(answer.status, 303);
  const std::string location = answer.Header("Location");
  ASSERT_EQ(location.rfind("/?msg=", 0), 0u) << location;
  ASSERT_EQ(location.substr(location.size() - 6), "#about");
  // The Location has the form "/?msg=ID#about", with 6 characters of prefix and 6 of suffix. For
  // example, "/?msg=42#about" has size 14, and substr(6, 2) gives "42".
  const std::string id = location.substr(6, location.size() - 12);

  web::Response shown;
  web::handlerIndex(Get({{"msg", id}}), shown);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("id=\"about\""), std::string::npos);
  EXPECT_NE(shown.body.find("Sending and receiving of mailbox {BOX} requested successfully."), std::string::npos);

  // The same id a second time no longer shows the message, so each message is consumed by its
  // first display.
  web::Response reloaded;
  web::handlerIndex(Get({{"msg", id}}), reloaded);
  EXPECT_EQ(reloaded.body.find("requested successfully"), std::string::npos);
  // Only the POST queued a job; the two GETs with msg queued nothing.
  EXPECT_EQ(Queued().size(), 1u);
}

// A closed job queue runs nothing more: no operation may report success.
TEST_F(IndexPageTest, AClosedJobQueueIsAnError) {
  auto mb = AddMailbox("BOX");
  AddReceiveFolder(*mb, "/in", "/B");
  // The queue is closed before any request, so every operation below, the connection test
  // included, hits the closed queue.
  queue_.Close();
  for (const auto& form : std::vector<std::map<std::string, std::string>>{
           {{"op", "receive"}, {"mid", "BOX"}, {"fid", "/in"}, {"rfid", "/B"}},
           {{"op", "sendreceive"}, {"mailbox", "BOX"}},
           {{"op", "test"}, {"mailbox", "BOX"}}}) {
    web::PageData data = IndexPage(Get(form)).data;
    EXPECT_EQ(List(data, "Errors"), std::vector<std::string>{"Not queued: the transfer service is stopping."})
        << form.at("op");
    EXPECT_FALSE(data.messages.Has("Success")) << form.at("op");
  }
}

TEST_F(IndexPageTest, ImportKeyReportsAMissingOrUnreadableKey) {
  AddMailbox("BOX");
  WriteFile(app_.Join("garbage.key"), "not a key\n");
  // A missing file is reported the same way as a key that was never configured.
  const struct {
    std::string file;
    std::string error;  // the start of the one error shown
  } cases[] = {
      {"missing.key", "Private key has not been configured."},  // no file is no key
      {"garbage.key", "Could not read SSH private key. Error: unable to read private key."},
  };
  for (const auto& c : cases) {
    {
      // PrivateKey is rewritten for each case while a records handle is held.
      auto records = WriteRecords();
      appConfig.PrivateKey = app_.Join(c.file);
    }
    web::PageData data = IndexPage(Get({{"op", "importkey"}, {"mid", "BOX"}})).data;
    auto errors = List(data, "Errors");
    ASSERT_EQ(errors.size(), 1u) << c.file;
    // rfind with position 0 checks that the message starts with the expected text, since the
    // unreadable-key error may go on past it.
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << c.file << ": " << errors[0];
  }
}

// What a manager does with the connection test's job, played by the test:
// take the job from the queue, run fn on it and hand it back.
class ConnectionTestTest : public IndexPageTest {
 protected:
  web::PageData RunTest(const std::function<void(Job&)>& fn, const std::string& mailbox = "BOX") {
    std::thread manager([&] {
      auto job = queue_.Pop();
      ASSERT_TRUE(job.has_value());
      EXPECT_TRUE((*job)->manual);
      EXPECT_TRUE((*job)->test);
      ASSERT_NE((*job)->done, nullptr);
      fn(**job);
      (*job)->done->Push(*job);
    });
    web::PageData data = IndexPage(Get({{"op", "test"}, {"mailbox", mailbox}})).data;
    manager.join();
    return data;
  }

  // Adds n separate transfers of one mode; n of 0 adds none.
  static void AddTransfers(Job& job, TransferMode mode, int n) {
    for (int i = 0; i < n; ++i) {
      auto t = std::make_shared<Transfer>();
      t->Mode = mode;
      job.AddTransfer(t);
    }
  }
};

TEST_F(ConnectionTestTest, SuccessCountsFilesToSendAndReceive) {
  AddMailbox("BOX");
  // A count of zero drops its table row, and with both counts at zero no table is appended at all.
  // Upload transfers count as files to send, and download transfers as files to receive.
  const struct {
    int send, receive;
    std::string text;
  } cases[] = {
      {0, 0, "Connectivity test of mailbox {BOX} performed successfully, check log for more details."},
      {3, 0,
       "Connectivity test of mailbox {BOX} performed successfully, check log for more details.<br><table><tr><td>Total files to send</td>"
       "<td><strong>3</strong></td></table>"},
      {1, 2,
       "Connectivity test of mailbox {BOX} performed successfully, check log for more details.<br><table><tr><td>Total files to send</td>"
       "<td><strong>1</strong></td><tr><td>Total files to receive</td><td><strong>2</strong></td></table>"},
  };
  for (const auto& c : cases) {
    web::PageData data = RunTest([&](Job& job) {
      job.Start();
      AddTransfers(job, ModeUploadWithBackup, c.send);
      AddTransfers(job, ModeDownloadAndDelete, c.receive);
    });
    EXPECT_EQ(List(data, "Success"), std::vector<std::string>{c.text});
    EXPECT_FALSE(data.messages.Has("Errors"));
  }
}

TEST_F(ConnectionTestTest, FailureShowsTheEscapedJobMessage) {
  AddMailbox("BOX");
  // A nonzero end code turns the job's message into an error, and that message is HTML-escaped
  // before it is appended.
  web::PageData data = RunTest([](Job& job) {
    job.Start();
    job.End("unable to open tcp connection. Error: <refused>", 1);
  });
  EXPECT_EQ(List(data, "Errors"), std::vector<std::string>{"Connectivity test of mailbox {BOX} performed with error. Error: unable to open tcp "
                                                           "connection. Error: &lt;refused&gt;"});
  EXPECT_FALSE(data.messages.Has("Success"));
}

// A job handed back without having run is no success.
TEST_F(ConnectionTestTest, JobHandedBackUnrunIsAnError) {
  auto mb = AddMailbox("BOX");
  // The job is never started. Deleting the mailbox before handing the job back yields "mailbox not
  // found".
  web::PageData data = RunTest([&](Job&) { mb->deleted = true; });
  EXPECT_EQ(List(data, "Errors"), std::vector<std::string>{"Connectivity test of mailbox {BOX} performed with error. Error: mailbox not found"});

  auto other = AddMailbox("OTHER");
  data = RunTest(
      [&](Job&) {
        // Disabling the mailbox from the manager thread, before the unrun job returns, gives the
        // not-able-for-execution error instead.
        auto records = WriteRecords();
        other->Disabled = true;
      },
      "OTHER");
  EXPECT_EQ(List(data, "Errors"),
            std::vector<std::string>{"Connectivity test of mailbox {OTHER} performed with error. Error: Mailbox {OTHER} is not able for execution"});
}

TEST(NewFoldersTextTest, JoinsTheCounts) {
  {
    // The language is set to en-US so the expected English wording and plurals apply.
    auto records = WriteRecords();
    appConfig.Language = "en-US";
  }
  // A count other than 1 takes the plural form, a zero count drops its part, two parts are joined
  // with "and", and two zeros give an empty string.
  const struct {
    int64_t send, receive;
    std::string text;
  } cases[] = {
      {1, 1, "1 new upload folder and 1 new download folder"},
      {2, 0, "2 new upload folders"},
      {0, 3, "3 new download folders"},
      {0, 1, "1 new download folder"},
      {0, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::NewFoldersText(c.send, c.receive), c.text);
}

}  // namespace
}  // namespace qor::testing
