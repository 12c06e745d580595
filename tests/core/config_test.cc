/*
 * Exercises the configuration record end to end. Save writes a golden JSON text, owner-only,
 * through a temporary file renamed into place, and only while this process holds the application
 * folder lock. LoadConfig reads text back strictly by type but loosely by key case, and a missing
 * file gives defaults. Loaded records are checked by re-encoding them with EncodeConfig. The rest
 * covers the sequence bound, the proxy switch, the mailbox table and Clone.
 */
#include "core/config.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "core/app.h"
#include "core/app_lock.h"
#include "core/file_system.h"
#include "support/application.h"
#include "support/recording_file_system.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::NamesIn;
using testing::ReadFile;
using testing::ScopedAppLock;
using testing::TempDir;
using testing::WriteFile;

// Only Name is set; tests that fill Mailboxes directly use the same string as the key, while
// AddMailbox and UpdateMailbox key by Name.
std::shared_ptr<Mailbox> NewMailbox(const std::string& name) {
  auto mb = std::make_shared<Mailbox>();
  mb->Name = name;
  return mb;
}

// A record that exercises every kind of member: set and empty values,
// escapes, a negative integer, dates, both folder kinds and mailbox order.
Config Representative() {
  // Members left at their empty value, such as AuthorizedKeys, are absent from RepresentativeText:
  // empty values are omitted.
  Config c;
  c.Version = "old-version";
  // A false flag is omitted too, so first_execution never appears in the golden text.
  c.FirstExecution = false;
  c.TransferSequence = 42;
  c.PrivateKey = "$Path/Keys/a&b.txt";
  c.LogsFolder = "$Path/Logs";
  c.RemoveLogsAfter = 30;
  c.Managers = 10;
  c.DeepFolderList = -1;
  c.HTTPConfigAddress = "localhost";
  c.HTTPConfigPort = 9010;
  c.DisableAutoupdate = true;
  // The 500 milliseconds are dropped: the text keeps only day/month/year and seconds.
  c.LastUpdateCheck = CustomDate{Time::Date(2024, 12, 31, 23, 59, 59, 500, Zone::UTC())};
  c.ProxyType = "http";
  c.Language = "pt-BR";
  c.Mailboxes.emplace();
  auto m1 = NewMailbox("b");
  m1->Address = "sftp.example.com";
  m1->Port = 22;
  m1->User = "USER<1>";
  m1->PasswordAuthentication = true;
  m1->ConnectionInterval = 5;
  m1->Sessions = 2;
  m1->Protocol = "SFTP";
  m1->LastConnection = CustomDate{Time::Date(2024, 2, 1, 10, 0, 0, 0, Zone::UTC())};
  auto send = std::make_shared<SenderFolder>();
  send->Alias = "out";
  send->Local = "$Path/out";
  send->Remote = "/in";
  send->RemoveBackupAfter = 7;
  send->Regex = {"\\.txt$", "a\u2028b"};
  m1->SendFolders.push_back(send);
  auto receive = std::make_shared<ReceiveFolder>();
  receive->Local = "/data/in";
  receive->Remote = "/out";
  receive->EndLine = "windows";
  receive->RemoveAfterCopy = true;
  receive->RunSync = "echo \"$Local\"\t\xff";
  m1->ReceiveFolders.push_back(receive);
  (*c.Mailboxes)["b"] = m1;
  (*c.Mailboxes)["A"] = NewMailbox("A");
  // The keys are inserted as b, A, a but written as A, a, b, in byte order with capitals first; A
  // has nothing set and is written as {}.
  auto lower = NewMailbox("a");
  lower->Disabled = true;
  (*c.Mailboxes)["a"] = lower;
  return c;
}

// The exact bytes Save must produce from Representative(): two-space indent, keys in a fixed
// member order rather than alphabetical, and a final newline.
std::string RepresentativeText() {
  return "{\n"
         "  \"version\": \"" + ClientName() + "\",\n"
         "  \"transfer_sequence\": 42,\n"
         "  \"private_key\": \"$Path/Keys/a\\u0026b.txt\",\n"
         "  \"logs_folder\": \"$Path/Logs\",\n"
         "  \"remove_logs_after\": 30,\n"
         "  \"managers\": 10,\n"
         "  \"deep_folder_list\": -1,\n"
         "  \"http_config_address\": \"localhost\",\n"
         "  \"http_config_port\": 9010,\n"
         "  \"disable_autoupdate\": true,\n"
         "  \"last_update_check\": \"31/12/2024 23:59:59\",\n"
         "  \"proxy_type\": \"http\",\n"
         "  \"language\": \"pt-BR\",\n"
         "  \"mailboxes\": {\n"
         "    \"A\": {},\n"
         "    \"a\": {\n"
         "      \"disabled\": true\n"
         "    },\n"
         "    \"b\": {\n"
         "      \"address\": \"sftp.example.com\",\n"
         "      \"port\": 22,\n"
         "      \"user\": \"USER\\u003c1\\u003e\",\n"
         "      \"password_authentication\": true,\n"
         "      \"connection_interval\": 5,\n"
         "      \"sessions\": 2,\n"
         "      \"protocol\": \"SFTP\",\n"
         "      \"last_connection\": \"01/02/2024 10:00:00\",\n"
         "      \"send_folders\": [\n"
         "        {\n"
         "          \"alias\": \"out\",\n"
         "          \"local\": \"$Path/out\",\n"
         "          \"remote\": \"/in\",\n"
         "          \"remove_backup_files_after\": 7,\n"
         "          \"regex\": [\n"
         "            \"\\\\.txt$\",\n"
         "            \"a\\u2028b\"\n"
         "          ]\n"
         "        }\n"
         "      ],\n"
         "      \"receive_folders\": [\n"
         "        {\n"
         "          \"local\": \"/data/in\",\n"
         "          \"remote\": \"/out\",\n"
         "          \"endline\": \"windows\",\n"
         "          \"remove_after_copy\": true,\n"
         "          \"run_sync_after_transfer\": \"echo \\\"$Local\\\"\\t\\ufffd\"\n"
         "        }\n"
         "      ]\n"
         "    }\n"
         "  }\n"
         "}\n";
}

TEST(ConfigSaveTest, GoldenFile) {
  TempDir dir;
  // Save refuses unless this process holds the lock on the folder it writes into, so each saving
  // test takes it first.
  ScopedAppLock lock(dir.path());
  Config c = Representative();
  std::string path = dir.Join("config.json");
  ASSERT_TRUE(c.Save(path).ok());
  EXPECT_EQ(ReadFile(path), RepresentativeText());
  // Saving stamps the record itself with ClientName(), replacing "old-version", not only the file.
  EXPECT_EQ(c.Version, ClientName());

  // The file holds passwords: owner only. No temporary file is left behind.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 also catches set-user, set-group and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the config and the lock file remain, so the temporary file was renamed, not left behind.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"config.json", kAppLockFileName}));

  // What was written reads back to the same text (the dates in the local
  // zone of reading, the same wall clock), except that the replaced invalid
  // byte is now a real U+FFFD, which is written as it is.
  Result<Config> loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  std::string want = RepresentativeText();
  // The six-character escape becomes the real character, since the loaded string now holds U+FFFD
  // and encoding writes it raw.
  want.replace(want.find("\\ufffd"), 6, "\uFFFD");
  EXPECT_EQ(EncodeConfig(*loaded), want);
}

// The new text is written and synced under a temporary name, renamed over
// config.json and the rename made to last, in that order.
TEST(ConfigSaveTest, DurableOrder) {
  TempDir dir;
  ScopedAppLock lock(dir.path());
  const std::string path = dir.Join("config.json");
  WriteFile(path, "{}\n");
  testing::RecordingFileSystem fs;
  // For this scope file operations go through the recorder, which logs each step Save takes.
  ScopedFileSystem installed(fs);
  Config c = Representative();
  ASSERT_TRUE(c.Save(path).ok());
  // Steps are filtered to this folder and given with paths relative to it, hence "." for the
  // folder sync.
  testing::Steps steps = fs.In(dir.path());
  ASSERT_EQ(steps.size(), 4u) << ::testing::PrintToString(steps);
  const std::string temp = steps[0].path;
  // The temporary name is config.json plus a dot and a suffix, so it sits in the same folder as
  // the target.
  EXPECT_TRUE(temp.starts_with("config.json.")) << temp;
  // Syncing before the rename means config.json never names a half-written file.
  EXPECT_EQ(steps, (testing::Steps{{"write", temp}, {"sync", temp}, {"rename", temp + " -> config.json"},
                                   {"sync folder", "."}}));
}

TEST(ConfigSaveTest, EmptyRecordWritesEmptyObject) {
  Config c;
  // EncodeConfig adds no defaults: an empty record is just an empty object.
  EXPECT_EQ(EncodeConfig(c), "{}\n");
  c.Mailboxes.emplace();  // an empty table is left out too
  EXPECT_EQ(EncodeConfig(c), "{}\n");
}

TEST(ConfigSaveTest, UnopenableTargetLeavesVersion) {
  TempDir dir;
  const std::string app = dir.Join("app");
  std::filesystem::create_directory(app);
  // The lock is taken first so Save passes its ownership check and fails later, at the open step.
  ScopedAppLock lock(app);
  // The folder goes away while the process still owns it.
  std::filesystem::remove_all(app);
  Config c;
  c.Version = "kept";
  Status s = c.Save(app + "/config.json");
  EXPECT_FALSE(s.ok());
  // rfind at position 0 is a prefix test: the message must start with "open <path>: " followed by
  // the system's reason.
  EXPECT_EQ(s.message().rfind("open " + app + "/config.json: ", 0), 0u) << s.message();
  // A failed save does not stamp the version.
  EXPECT_EQ(c.Version, "kept");
}

// A process that does not own the application folder writes nothing there,
// whether another process owns it or nobody does.
TEST(ConfigSaveTest, RefusedWithoutTheFolderLock) {
  TempDir dir, other;
  // A lock on another folder does not count: the check is for the folder being written.
  ScopedAppLock lock(other.path());
  Config c;
  c.Version = "kept";
  const std::string path = dir.Join("config.json");
  Status s = c.Save(path);
  EXPECT_EQ(s.message(), "unable to save {" + path + "}: this process does not own the application folder");
  EXPECT_EQ(c.Version, "kept");
  // The refusal comes before anything is created, not even a temporary file.
  EXPECT_TRUE(NamesIn(dir.path()).empty());
}

TEST(ConfigSaveTest, FailedWriteKeepsOldFile) {
  TempDir dir;
  ScopedAppLock lock(dir.path());
  std::string path = dir.Join("config.json");
  WriteFile(path, "{\"managers\": 3}\n");
  Config c = Representative();

  // Let writes fail part-way, as on a full disk.
  struct rlimit old_limit;
  // The old limit is kept so it can be restored; only the soft limit is lowered, which can be
  // raised again without privilege.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ makes writes past the limit fail with an error instead of killing the test
  // process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // 64 bytes is less than the representative text, so the write stops inside the temporary file.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = c.Save(path);
  // Limits are restored before any expectation, so a failure report cannot itself hit the size
  // limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(s.ok());
  // The old bytes are intact because the rename never happened.
  EXPECT_EQ(ReadFile(path), "{\"managers\": 3}\n");
  // The partial temporary file was removed on the failure path.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"config.json", kAppLockFileName}));
}

TEST(ConfigLoadTest, MissingFileGivesDefaults) {
  TempDir dir;
  // A missing file is not an error: loading returns the defaults and does not create the file.
  Result<Config> c = LoadConfig(dir.Join("config.json"));
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_FALSE(testing::Exists(dir.Join("config.json")));
  EXPECT_EQ(c->Version, ClientName());
  EXPECT_TRUE(c->FirstExecution);
  EXPECT_EQ(c->PrivateKey, "");  // no key ships with the program
  EXPECT_EQ(c->AuthorizedKeys, "$Path/sample/authorizedkeys.txt");
  EXPECT_EQ(c->LogsFolder, "$Path/Logs");
  EXPECT_EQ(c->TemporaryFolder, "$Path/Temp");
  EXPECT_EQ(c->KeysFolder, "$Path/Keys");
  EXPECT_EQ(c->RemoveLogsAfter, 30);
  EXPECT_EQ(c->Managers, 10);
  EXPECT_EQ(c->TransferAgents, 100);
  EXPECT_EQ(c->TransferRecords, 1000);
  EXPECT_EQ(c->DeepFolderList, 1);
  EXPECT_EQ(c->HTTPConfigAddress, "localhost");
  EXPECT_EQ(c->HTTPConfigPort, 9010);
  EXPECT_EQ(c->Language, "pt-BR");
  EXPECT_EQ(c->TransferSequence, 0);
  EXPECT_FALSE(c->DisableAutoupdate);
  EXPECT_FALSE(c->LastUpdateCheck.has_value());
  EXPECT_TRUE(c->ProxyAddress.empty() && c->ProxyType.empty() && c->ProxyPassword.empty());
  EXPECT_FALSE(c->Mailboxes.has_value());
}

TEST(ConfigLoadTest, OtherOpenErrorsAreReturned) {
  TempDir dir;  // a folder where the file should be
  // Reading a folder fails with something other than not found, and that error is returned with
  // the path rather than replaced by defaults.
  Result<Config> c = LoadConfig(dir.path());
  EXPECT_FALSE(c.ok());
  EXPECT_NE(c.message().find(dir.path()), std::string::npos) << c.message();
}

TEST(ConfigLoadTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the expected error; empty for success
    std::string want;   // the record re-encoded, when loading succeeds
  };
  // Only a missing file gets defaults; an existing file starts from an empty record, so
  // {"managers": 5} re-encodes to managers alone. Keys match regardless of case with the last one
  // winning, nulls and unknown keys leave members empty, and only the first JSON value is read.
  const Case cases[] = {
      {"empty file", "", "unexpected end of input", ""},
      {"broken json", "{\"managers\": ", "parse error", ""},
      {"empty object", "{}", "", "{}\n"},
      {"null document", "null", "", "{}\n"},
      {"not an object", "[1]", "must be an object", ""},
      {"no defaults filled in", R"({"managers": 5})", "", "{\n  \"managers\": 5\n}\n"},
      {"unknown key ignored", R"({"colour": "red", "name": "x"})", "", "{}\n"},
      {"key case ignored", R"({"Managers": 5, "LANGUAGE": "en-US"})", "",
       "{\n  \"managers\": 5,\n  \"language\": \"en-US\"\n}\n"},
      {"later key wins", R"({"managers": 1, "Managers": 2})", "", "{\n  \"managers\": 2\n}\n"},
      {"null leaves empty", R"({"managers": null, "language": null, "mailboxes": null})", "", "{}\n"},
      {"text after the first value", "{\"managers\": 5} garbage {", "", "{\n  \"managers\": 5\n}\n"},
      {"byte-order mark", "\xEF\xBB\xBF{\"managers\": 5}", "", "{\n  \"managers\": 5\n}\n"},
      {"string for integer", R"({"managers": "5"})", "\"managers\": expected an integer, found a string",
       ""},
      {"integer for string", R"({"language": 1})", "expected a string", ""},
      {"number for flag", R"({"first_execution": 1})", "expected a boolean", ""},
      {"float in integer", R"({"managers": 5.0})", "not a 64-bit integer", ""},
      {"exponent in integer", R"({"managers": 1e2})", "not a 64-bit integer", ""},
      {"above int64", R"({"transfer_sequence": 9223372036854775808})", "out of the range", ""},
      {"below int64", R"({"transfer_sequence": -9223372036854775809})", "not a 64-bit integer", ""},
      {"int64 limits", R"({"transfer_sequence": 9223372036854775807, "managers": -9223372036854775808})",
       "", "{\n  \"transfer_sequence\": 9223372036854775807,\n  \"managers\": -9223372036854775808\n}\n"},
      {"wrong type deep inside", R"({"mailboxes": {"M": {"send_folders": [{"regex": [1]}]}}})",
       "mailboxes.M.send_folders[0].regex[0]", ""},
      {"mailboxes not an object", R"({"mailboxes": []})", "expected an object", ""},
      {"null entries dropped",
       R"({"mailboxes": {"A": null, "B": {"send_folders": [null, {"local": "x"}], "receive_folders": [null]}}})",
       "",
       "{\n  \"mailboxes\": {\n    \"B\": {\n      \"send_folders\": [\n        {\n"
       "          \"local\": \"x\"\n        }\n      ]\n    }\n  }\n}\n"},
      {"date", R"({"last_update_check": "01/02/2024 10:00:00"})", "",
       "{\n  \"last_update_check\": \"01/02/2024 10:00:00\"\n}\n"},
      {"date in another layout", R"({"mailboxes": {"M": {"last_connection": "2024-02-01 10:00:00"}}})",
       "last_connection", ""},
      {"day not in month", R"({"last_update_check": "30/02/2024 10:00:00"})", "last_update_check", ""},
      {"empty date", R"({"last_update_check": ""})", "last_update_check", ""},
      {"date not a string", R"({"last_update_check": 5})", "expected a date string", ""},
  };
  // One folder serves every case; each case overwrites the same file.
  TempDir dir;
  // Integers must be whole numbers within 64 bits: 5.0 and 1e2 fail, one past either limit fails,
  // the limits themselves load. Dates must be day/month/year with a real day, so 30/02 and the ISO
  // layout fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join("config.json");
    WriteFile(path, c.text);
    Result<Config> got = LoadConfig(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      // The message must hold the case's detail and also start with the common prefix naming the
      // file.
      EXPECT_NE(got.message().find(c.error), std::string::npos) << got.message();
      EXPECT_EQ(got.message().rfind("unable to read configuration file {" + path + "}. Error: ", 0), 0u)
          << got.message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.message();
    // Success is judged by re-encoding, which also shows null mailbox and folder entries are
    // dropped rather than kept empty.
    EXPECT_EQ(EncodeConfig(*got), c.want);
  }
}

TEST(ConfigLoadTest, DateKeepsWallClockInLocalZone) {
  TempDir dir;
  std::string path = dir.Join("config.json");
  WriteFile(path, R"({"mailboxes": {"M": {"last_connection": "01/02/2024 10:00:00"}}})");
  Result<Config> c = LoadConfig(path);
  ASSERT_TRUE(c.ok()) << c.message();
  auto mb = c->Mailboxes->at("M");
  ASSERT_TRUE(mb->LastConnection.has_value());
  Time::Civil f = mb->LastConnection->Value.Fields();
  EXPECT_EQ(f.year, 2024);
  EXPECT_EQ(f.month, 2);  // day first: the first of February
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.hour, 10);
  // The date carries the offset of LocalFixedZone(), so the hours read are local wall-clock hours,
  // not UTC.
  Zone::Info local = LocalFixedZone().Lookup(0);
  EXPECT_EQ(mb->LastConnection->Value.ZoneInfo().offset, local.offset);
  EXPECT_EQ(mb->Name, "");  // start-up names the mailboxes, not the loader
}

// The sequence counts up to its bound and stops there: a number is never
// handed out twice by wrapping round.
TEST(ConfigTest, AddSequence) {
  Config c;
  c.TransferSequence = 41;
  // AddSequence returns the value after incrementing: 41 gives 42.
  EXPECT_EQ(*c.AddSequence(), 42);
  c.TransferSequence = kMaxTransferSequence - 1;
  EXPECT_EQ(*c.AddSequence(), kMaxTransferSequence);
  // At the bound, or beyond it up to int64 max, the call fails, names qor config -sequence and
  // leaves the counter unchanged.
  for (int64_t reached : {kMaxTransferSequence, std::numeric_limits<int64_t>::max()}) {
    c.TransferSequence = reached;
    Result<int64_t> next = c.AddSequence();
    ASSERT_FALSE(next.ok()) << reached;
    EXPECT_NE(next.message().find("qor config -sequence"), std::string::npos) << next.message();
    EXPECT_EQ(c.TransferSequence, reached);
  }
}

TEST(ConfigTest, IsProxyEnabled) {
  Config c;
  c.ProxyAddress = "proxy";
  // An address alone is not enough; a port must be set too, and clearing the address switches it
  // off again.
  EXPECT_FALSE(c.IsProxyEnabled());
  c.ProxyPort = 3128;
  EXPECT_TRUE(c.IsProxyEnabled());
  c.ProxyAddress = "";
  EXPECT_FALSE(c.IsProxyEnabled());
}

TEST(MailboxTableTest, AddAndFind) {
  Config c;
  auto a = NewMailbox("A");
  ASSERT_TRUE(c.AddMailbox(a).ok());
  auto again = NewMailbox("A");
  // A second record with the same name is refused even though it is a different object.
  EXPECT_EQ(c.AddMailbox(again).message(), "mailbox already exist");
  EXPECT_EQ(c.Mailbox("A").value(), a);
  // Lookup by name is case-sensitive, unlike key matching in the loader.
  EXPECT_EQ(c.Mailbox("a").message(), "mailbox not found");
  EXPECT_EQ(c.DeleteMailbox("a").message(), "mailbox not found");
  EXPECT_FALSE(a->deleted);

  ASSERT_TRUE(c.DeleteMailbox("A").ok());
  // Deleting flags the record itself, so any holder of the same pointer sees deleted set.
  EXPECT_TRUE(a->deleted);
  EXPECT_EQ(c.Mailbox("A").message(), "mailbox not found");
  // The table stays present but empty after the last delete.
  EXPECT_TRUE(c.Mailboxes->empty());
}

TEST(MailboxTableTest, UpdateRenameSemantics) {
  {
    // A fresh record replacing "A" under a new name retires the old one.
    Config c;
    auto old = NewMailbox("A");
    ASSERT_TRUE(c.AddMailbox(old).ok());
    auto fresh = NewMailbox("B");
    // The old name finds the entry; the new record's Name decides its key.
    ASSERT_TRUE(c.UpdateMailbox("A", fresh).ok());
    EXPECT_TRUE(old->deleted);
    EXPECT_FALSE(fresh->deleted);
    EXPECT_EQ(c.Mailboxes->count("A"), 0u);
    EXPECT_EQ(c.Mailboxes->at("B"), fresh);
  }
  {
    // The stored record renamed in place moves without being marked.
    Config c;
    auto mb = NewMailbox("A");
    ASSERT_TRUE(c.AddMailbox(mb).ok());
    mb->Name = "RENAMED";
    // Same object: the entry moves to its new Name and is not marked deleted.
    ASSERT_TRUE(c.UpdateMailbox("A", mb).ok());
    EXPECT_FALSE(mb->deleted);
    EXPECT_EQ(c.Mailboxes->size(), 1u);
    EXPECT_EQ(c.Mailboxes->at("RENAMED"), mb);
  }
  {
    // Renaming onto another mailbox's name changes nothing.
    Config c;
    auto a = NewMailbox("A");
    auto b = NewMailbox("B");
    ASSERT_TRUE(c.AddMailbox(a).ok());
    ASSERT_TRUE(c.AddMailbox(b).ok());
    auto fresh = NewMailbox("B");
    // The collision is found before anything changes, so both records keep their keys and a stays
    // unmarked.
    EXPECT_EQ(c.UpdateMailbox("A", fresh).message(), "mailbox already exist");
    EXPECT_FALSE(a->deleted);
    EXPECT_EQ(c.Mailboxes->at("A"), a);
    EXPECT_EQ(c.Mailboxes->at("B"), b);
    EXPECT_EQ(c.UpdateMailbox("C", fresh).message(), "mailbox not found");
  }
}

TEST(MailboxTest, CloneIsIndependent) {
  auto mb = NewMailbox("M");
  mb->Sessions = 3;
  mb->SendFolders.push_back(std::make_shared<SenderFolder>());
  mb->SendFolders[0]->Local = "/a";
  mb->deleted = true;
  // Clone copies the fields but makes new folder objects and clears the deleted flag.
  auto copy = mb->Clone();
  EXPECT_EQ(copy->Name, "M");
  EXPECT_EQ(copy->Sessions, 3);
  EXPECT_FALSE(copy->deleted);
  ASSERT_EQ(copy->SendFolders.size(), 1u);
  EXPECT_NE(copy->SendFolders[0], mb->SendFolders[0]);
  copy->SendFolders[0]->Local = "/b";
  EXPECT_EQ(mb->SendFolders[0]->Local, "/a");
}

TEST(ConfigTest, MoveIntoGlobal) {
  // DefaultConfig fills defaults such as Managers 10, which the move must carry over with the
  // mailbox table.
  Config loaded = DefaultConfig();
  loaded.Mailboxes.emplace();
  (*loaded.Mailboxes)["M"] = NewMailbox("M");
  Config target;
  target = std::move(loaded);
  EXPECT_EQ(target.Managers, 10);
  EXPECT_EQ(target.Mailbox("M").value()->Name, "M");
}

}  // namespace
}  // namespace qor
