// The pages that change the configuration, called directly with requests:
// settings, mailbox editor and folder editors. Each test runs in a fresh
// application folder with an English configuration and no "config.json".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "crypto/crypt.h"
#include "support/application.h"
#include "support/attacked_folders.h"
#include "support/folders.h"
#include "support/test_support.h"
#include "transfer/job.h"
#include "transfer/runtime.h"
#include "transfer/service.h"
#include "web/editor_fixture.h"
#include "web/editor_pages.h"
#include "web/http_manager.h"

namespace qor::web {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;

Request Get(const Fields& fields = {}) { return MakeRequest("GET", fields); }
Request Post(const Fields& fields) { return MakeRequest("POST", fields); }

const tmpl::Map& Record(const PageData& data) { return data.values.at("Record").AsMap(); }

template <typename T>
const T* RecordOf(const PageData& data, const std::string& key) {
  return static_cast<const T*>(Record(data).at(key).RecordObject());
}

class EditorPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appConfig = DefaultConfig();
    appConfig.FirstExecution = false;
    appConfig.Language = "en-US";
    appConfig.Mailboxes = MailboxTable{};
  }
  void TearDown() override { appConfig = DefaultConfig(); }

  // The configuration as it stands in memory, in its file form.
  static std::string InMemory() {
    std::lock_guard l(appConfig.mu);
    return EncodeConfig(appConfig);
  }

  std::shared_ptr<Mailbox> AddMailbox(const std::string& name, const std::string& address = "sftp.example") {
    auto mb = std::make_shared<Mailbox>();
    mb->Name = name;
    mb->Address = address;
    mb->Port = 22;
    mb->Sessions = 2;
    mb->ConnectionInterval = 5;
    EXPECT_TRUE(appConfig.AddMailbox(mb).ok());
    return mb;
  }

  testing::ScopedApplication app_;
};

// ---------------------------------------------------------------- settings

// A form that the settings page accepts, field by field in form order.
Fields GoodSettings() {
  return {{"op", "save"},
          {"httpConfigAddress", "127.0.0.1"},
          {"httpConfigPort", "9011"},
          {"transferSequence", "41"},
          {"managers", "2"},
          {"transferAgents", "3"},
          {"transferRecords", "10"},
          {"deepFolderList", "0"},
          {"temporaryFolder", "$Path/T"},
          {"disableAutoupdate", "yes"},
          {"keysFolder", "$Path/K"},
          {"privateKey", "$Path/K/key.txt"},
          {"authorizedKeys", ""},
          {"privateKeyPassword", ""},
          {"proxyAddress", " proxy.example "},
          {"proxyPort", "+3128"},
          {"proxyType", " HTTP "},
          {"proxyTLSEnabled", "on"},
          {"proxyUser", "pu"},
          {"proxyPassword", ""},
          {"logFilesPath", "$Path/L"},
          {"removeLogsAfter", "0"},
          {"language", "English"}};
}

// fields with the values of changes in place of their own; a name that
// fields lacks is added.
Fields With(Fields fields, const Fields& changes) {
  for (const auto& [name, value] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
    if (it != fields.end()) {
      it->second = value;
    } else {
      fields.emplace_back(name, value);
    }
  }
  return fields;
}

// Jobs move the transfer sequence on while the settings page is open: a
// save that leaves the field as shown keeps the sequence reached; a changed
// field is stored. A form shown before another save is refused.
TEST_F(EditorPageTest, SettingsSaveKeepsTheSequenceAndRefusesAStaleForm) {
  appConfig.TransferSequence = 6;
  Page shown = ConfigPage(Get());
  const std::string revision = shown.data.values.at("Revision").AsString();
  EXPECT_EQ(shown.data.values.at("ShownTransferSequence").AsString(), "6");
  {
    std::lock_guard l(appConfig.mu);
    appConfig.TransferSequence = 7;  // a job ran
  }
  const Fields as_shown = {{"transferSequence", "6"}, {"shownTransferSequence", "6"}, {"revision", revision}};
  Page saved = ConfigPage(Post(With(GoodSettings(), as_shown)));
  ASSERT_TRUE(saved.data.messages.Has("Success")) << ::testing::PrintToString(List(saved.data, "Errors"));
  EXPECT_EQ(appConfig.TransferSequence, 7);

  // The first save changed the settings: the same form is stale now.
  const std::string stored = InMemory();
  Page stale = ConfigPage(Post(With(GoodSettings(), With(as_shown, {{"language", "Português"}}))));
  EXPECT_EQ(List(stale.data, "Errors").size(), 1u);
  EXPECT_EQ(InMemory(), stored);

  const std::string current = ConfigPage(Get()).data.values.at("Revision").AsString();
  Page typed = ConfigPage(Post(With(GoodSettings(), {{"transferSequence", "100"}, {"shownTransferSequence", "7"},
                                                    {"revision", current}})));
  ASSERT_TRUE(typed.data.messages.Has("Success"));
  EXPECT_EQ(appConfig.TransferSequence, 100);
}

// The transfer sequence numbers the jobs' processes, never goes back and
// stops well below the largest number; ports are 1 to 65535, as on the
// command line, and the configurator listens on the one saved. A refused field
// is said beside it and leaves config.json and the running settings as
// they were; a cleared field comes back empty.
TEST_F(EditorPageTest, SettingsRefuseALowerSequenceAndPortsAboveTheHighest) {
  appConfig.TransferSequence = 19;
  const struct {
    Fields changes;
    std::string field, error;  // error "" = saved
  } cases[] = {
      {{{"transferSequence", "1"}, {"shownTransferSequence", "19"}},
       "transferSequence", "Invalid transfer sequence. Enter a whole number from 19 to 999999999999999."},
      // A form that does not say what it showed is held to the same rule.
      {{{"transferSequence", "18"}}, "transferSequence",
       "Invalid transfer sequence. Enter a whole number from 19 to 999999999999999."},
      // The next run would have numbered its process 0.
      {{{"transferSequence", "9223372036854775807"}}, "transferSequence",
       "Invalid transfer sequence. Enter a whole number from 19 to 999999999999999."},
      {{{"httpConfigPort", "70000"}}, "httpConfigPort",
       "Invalid HTTP configurator port. Enter a whole number from 1 to 65535."},
      // 0 was saved and the next start listened on 9010 without a word.
      {{{"httpConfigPort", "0"}}, "httpConfigPort",
       "Invalid HTTP configurator port. Enter a whole number from 1 to 65535."},
      {{{"httpConfigPort", ""}}, "httpConfigPort",
       "Invalid HTTP configurator port. Enter a whole number from 1 to 65535."},
      {{{"proxyPort", "65536"}}, "proxyPort", "Invalid proxy server port. Enter a whole number from 0 to 65535."},
      {{{"transferSequence", "19"}, {"proxyPort", "0"}}, "", ""},
      {{{"transferSequence", "999999999999999"}, {"httpConfigPort", "65535"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " " + c.error);
    const std::string before = InMemory();
    Page page = ConfigPage(Post(With(GoodSettings(), c.changes)));
    if (c.error.empty()) {
      EXPECT_TRUE(page.data.messages.Has("Success")) << ::testing::PrintToString(List(page.data, "Errors"));
      continue;
    }
    EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{c.error});
    EXPECT_EQ(page.data.messages.ToValue().AsMap().at("Fields").AsMap().at(c.field).AsString(), c.error);
    EXPECT_EQ(page.data.values.at("Typed").AsMap().at(c.field).AsString(), c.changes.front().second);
    EXPECT_EQ(InMemory(), before);
    EXPECT_FALSE(Exists(configPath));
  }
  EXPECT_EQ(appConfig.TransferSequence, kMaxTransferSequence);
  EXPECT_EQ(appConfig.HTTPConfigPort, 65535);
  EXPECT_EQ(ListenPort(appConfig.HTTPConfigPort), 65535);
}

TEST_F(EditorPageTest, SettingsRefusedFieldsReportInFieldOrderAndChangeNothing) {
  std::string before = InMemory();
  Fields bad = With(GoodSettings(), {{"httpConfigPort", " 9010"},
                                     {"transferSequence", "-1"},
                                     {"managers", "0"},
                                     {"transferAgents", "x"},
                                     {"transferRecords", "9"},
                                     {"deepFolderList", "-1"},
                                     {"proxyPort", "1.5"},
                                     {"proxyType", "socks"},
                                     {"logFilesPath", " "},
                                     {"removeLogsAfter", "-1"},
                                     {"language", "english"}});
  Page page = ConfigPage(Post(bad));
  EXPECT_EQ(page.name, "Config");
  EXPECT_EQ(List(page.data, "Errors"),
            (std::vector<std::string>{"Invalid HTTP configurator port. Enter a whole number from 1 to 65535.",
                                      "Invalid transfer sequence. Enter a whole number from 0 to 999999999999999.",
                                      "Invalid number of transfer managers. Enter a whole number from 1 to 256.",
                                      "Invalid number of transfer agents. Enter a whole number from 1 to 256.",
                                      "Invalid number of transfer records. Enter a whole number from 10 to 100000.",
                                      "Invalid directory listing depth level. Enter a whole number from 0 to 100.",
                                      "Invalid proxy server port. Enter a whole number from 0 to 65535.",
                                      "Authentication type on proxy server not supported.",
                                      "It is necessary to provide a folder for the log files.",
                                      "Invalid number of days to delete log files. Enter a whole number of 0 or more.",
                                      "It is necessary to provide a valid language."}));
  EXPECT_FALSE(page.data.messages.Has("Success"));
  // The accepted fields did not reach the running configuration either.
  EXPECT_EQ(InMemory(), before);
  EXPECT_FALSE(Exists(configPath));
  // The page shows the form as it was sent, the refused numbers as typed.
  const Config* shown = static_cast<const Config*>(page.data.values.at("Config").RecordObject());
  ASSERT_NE(shown, &appConfig);
  EXPECT_EQ(shown->HTTPConfigAddress, "127.0.0.1");
  EXPECT_EQ(shown->TemporaryFolder, "$Path/T");
  EXPECT_TRUE(shown->DisableAutoupdate);
  EXPECT_EQ(shown->ProxyAddress, " proxy.example ");
  EXPECT_EQ(shown->LogsFolder, "");
  EXPECT_EQ(shown->Language, appConfig.Language);
  const tmpl::Map& typed = page.data.values.at("Typed").AsMap();
  for (const auto& [field, text] : std::vector<std::pair<std::string, std::string>>{
           {"httpConfigPort", " 9010"}, {"transferSequence", "-1"}, {"managers", "0"}, {"transferAgents", "x"},
           {"proxyPort", "1.5"}, {"removeLogsAfter", "-1"}, {"transferRecords", "9"}}) {
    EXPECT_EQ(typed.at(field).AsString(), text) << field;
  }

  // One refused field is enough to keep every other one out.
  page = ConfigPage(Post(With(GoodSettings(), {{"language", ""}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"It is necessary to provide a valid language."});
  EXPECT_EQ(InMemory(), before);
  EXPECT_FALSE(Exists(configPath));
}

TEST_F(EditorPageTest, SettingsSaveStoresEveryField) {
  appConfig.Language = "pt-BR";
  Page page = ConfigPage(Post(With(GoodSettings(), {{"httpConfigAddress", ""},
                                                    {"httpConfigPort", "65535"},
                                                    {"temporaryFolder", ""},
                                                    {"keysFolder", ""}})));
  EXPECT_FALSE(page.data.messages.Has("Errors")) << List(page.data, "Errors")[0];
  // The success text is already in the language just chosen.
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Settings saved successfully."});
  ASSERT_TRUE(Exists(configPath));
  EXPECT_EQ(ReadFile(configPath), InMemory());
  auto l = ReadRecords();
  EXPECT_EQ(appConfig.HTTPConfigAddress, "0.0.0.0");
  EXPECT_EQ(appConfig.HTTPConfigPort, 65535);
  EXPECT_EQ(appConfig.TransferSequence, 41);
  EXPECT_EQ(appConfig.Managers, 2);
  EXPECT_EQ(appConfig.TransferAgents, 3);
  EXPECT_EQ(appConfig.TransferRecords, 10);
  EXPECT_EQ(appConfig.DeepFolderList, 0);
  EXPECT_EQ(appConfig.TemporaryFolder, "$Path/Temp");
  EXPECT_TRUE(appConfig.DisableAutoupdate);
  EXPECT_EQ(appConfig.KeysFolder, "$Path/Keys");
  EXPECT_EQ(appConfig.PrivateKey, "$Path/K/key.txt");
  EXPECT_EQ(appConfig.AuthorizedKeys, "");
  EXPECT_EQ(appConfig.ProxyAddress, " proxy.example ");
  EXPECT_EQ(appConfig.ProxyPort, 3128);
  EXPECT_EQ(appConfig.ProxyType, "http");
  EXPECT_FALSE(appConfig.ProxyTLSEnabled);  // only "yes" is on
  EXPECT_EQ(appConfig.ProxyUser, "pu");
  EXPECT_EQ(appConfig.LogsFolder, "$Path/L");
  EXPECT_EQ(appConfig.RemoveLogsAfter, 0);
  EXPECT_EQ(appConfig.Language, "en-US");
  EXPECT_FALSE(appConfig.FirstExecution);
}

TEST_F(EditorPageTest, StoredPasswordsKeepClearOrEncrypt) {
  auto sealed = Encrypt("old secret", MachineKey());
  ASSERT_TRUE(sealed.ok());
  struct Case {
    const char* what;
    std::string sent;
    std::string stored_after;  // "" cleared, "old" kept, "new" encrypted "typed"
  };
  const Case cases[] = {
      {"the page's token keeps the password", PasswordForPage(*sealed), "old"},
      {"the stored text keeps it too", *sealed, "old"},
      {"an empty field clears it", "", ""},
      {"anything else is the new password", " typed ", "new"},
  };
  for (const Case& c : cases) {
    {
      auto l = WriteRecords();
      appConfig.PrivateKeyPassword = *sealed;
      appConfig.ProxyPassword = *sealed;
      // The proxy the form names: a kept password stays with its proxy.
      appConfig.ProxyAddress = " proxy.example ";
      appConfig.ProxyPort = 3128;
      appConfig.ProxyUser = "pu";
    }
    Page page = ConfigPage(Post(With(GoodSettings(), {{"privateKeyPassword", c.sent}, {"proxyPassword", c.sent}})));
    ASSERT_FALSE(page.data.messages.Has("Errors")) << c.what;
    std::string key_password, proxy_password;
    {
      auto l = ReadRecords();
      key_password = appConfig.PrivateKeyPassword;
      proxy_password = appConfig.ProxyPassword;
    }
    for (const std::string& stored : {key_password, proxy_password}) {
      if (c.stored_after == "old") {
        EXPECT_EQ(stored, *sealed) << c.what;
      } else if (c.stored_after.empty()) {
        EXPECT_EQ(stored, "") << c.what;
      } else {
        auto plain = Decrypt(stored, MachineKey());
        ASSERT_TRUE(plain.ok()) << c.what;
        EXPECT_EQ(*plain, c.sent) << c.what;  // the password is taken as sent
      }
    }
  }
}

TEST_F(EditorPageTest, SettingsOperationIsReadAsSent) {
  for (const char* op : {"", " save", "Save"}) {
    Page page = ConfigPage(Post({{"op", op}}));
    EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Operation {" + std::string(op) + "} not supported."});
  }
  Page page = ConfigPage(Get(GoodSettings()));  // GET only shows the page
  EXPECT_FALSE(page.data.messages.Has("Errors"));
  EXPECT_FALSE(page.data.messages.Has("Success"));
  EXPECT_FALSE(Exists(configPath));
  EXPECT_TRUE(page.data.values.count("Config"));
  EXPECT_EQ(page.data.values.at("Languages").AsMap().at("pt-BR").AsString(), "Português");
}

// ----------------------------------------------------------- mailbox editor

Fields GoodMailbox(const std::string& name) {
  return {{"op", "save"},       {"name", name},    {"address", "sftp.example"},
          {"port", "2222"},     {"user", "u1"},    {"password", ""},
          {"sessions", "3"},    {"connectionInterval", "15"},
          {"passwordAuthentication", "yes"}, {"validateHostKey", "yes"}};
}

TEST_F(EditorPageTest, MailboxNewShowsDefaults) {
  Page page = MailboxConfigPage(Get());
  EXPECT_EQ(page.name, "MailboxConfig");
  EXPECT_EQ(Record(page.data).at("FilterMailbox").AsString(), "");
  const Mailbox* mb = RecordOf<Mailbox>(page.data, "Mailbox");
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(mb->Port, 22);
  EXPECT_EQ(mb->ConnectionInterval, 10);
  EXPECT_EQ(mb->Sessions, 4);
  EXPECT_TRUE(mb->PasswordAuthentication);
  EXPECT_FALSE(mb->PublicKeyAuthentication);  // no private key is configured
  EXPECT_FALSE(mb->ValidateHostKey);
  EXPECT_EQ(mb->Protocol, "");
}

// Public-key login starts ticked only where there is a key to log in with.
// Ticked without one, the save goes through (the key may come later) and
// says so beside the box.
TEST_F(EditorPageTest, MailboxPublicKeyLoginWithoutAKeyIsSaid) {
  const std::string warning =
      "Public key login is on, but no private key is configured: until one is (Settings or SSH Keys), this "
      "mailbox cannot log in. Untick it to log in with the password only.";
  TempDir dir;
  const struct {
    std::string key;      // the private-key setting
    bool key_file;        // the file it names exists
    bool ticked_at_start;
  } cases[] = {
      {"", false, false},
      {dir.Join("gone.txt"), false, false},
      {dir.Join("key.txt"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    appConfig.Mailboxes = MailboxTable{};
    appConfig.PrivateKey = c.key;
    if (c.key_file) testing::WriteFile(c.key, "key\n");
    EXPECT_EQ(RecordOf<Mailbox>(MailboxConfigPage(Get()).data, "Mailbox")->PublicKeyAuthentication, c.ticked_at_start);

    Page page = MailboxConfigPage(Post(With(GoodMailbox("K"), {{"publicKeyAuthentication", "yes"}})));
    EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Mailbox {K} saved successfully."});
    EXPECT_TRUE((*appConfig.Mailbox("K"))->PublicKeyAuthentication);
    if (c.key_file) {
      EXPECT_FALSE(page.data.messages.Has("Alert"));
    } else {
      EXPECT_EQ(List(page.data, "Alert"), std::vector<std::string>{warning});
      EXPECT_EQ(page.data.messages.ToValue().AsMap().at("FieldWarnings").AsMap().at("publicKeyAuthentication")
                    .AsString(), warning);
    }
    // Password login alone needs no key.
    page = MailboxConfigPage(Post(GoodMailbox("P")));
    EXPECT_TRUE(page.data.messages.Has("Success"));
    EXPECT_FALSE(page.data.messages.Has("Alert"));
  }
}

TEST_F(EditorPageTest, MailboxUnknownNameShowsOnlyNotFound) {
  AddMailbox("A");
  for (const Request& r : {Get({{"mid", "a"}}), Post({{"mid", " a "}, {"op", "delete"}})}) {
    Page page = MailboxConfigPage(r);
    EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Mailbox {a} not found."});
    EXPECT_EQ(Record(page.data).count("Mailbox"), 0u);
  }
  EXPECT_FALSE(Exists(configPath));
}

// Two tabs: the form that the second tab shows was opened before the first
// tab's save; its save is refused with what it typed kept, and the first
// tab's change stays, a number or a switch alike (the stale form would turn
// the switch back without a word). Saving the refused form again is a
// deliberate overwrite and goes through.
TEST_F(EditorPageTest, MailboxStaleSaveIsRefusedAndKeepsTheOtherChange) {
  const Fields first_changes[] = {{{"sessions", "7"}}, {{"disabled", "yes"}}, {{"connectionByProxy", "yes"}}};
  for (const Fields& change : first_changes) {
    SCOPED_TRACE(change.front().first);
    appConfig.Mailboxes = MailboxTable{};
    AddMailbox("A");
    // Stored as the form below has it, so that the first tab's change is
    // the only difference.
    ASSERT_TRUE(MailboxConfigPage(Post(With(GoodMailbox("A"), {{"mid", "A"}}))).data.messages.Has("Success"));
    const std::string shown = Record(MailboxConfigPage(Get({{"mid", "A"}})).data).at("Revision").AsString();
    Page first = MailboxConfigPage(Post(With(With(GoodMailbox("A"), change), {{"mid", "A"}, {"revision", shown}})));
    ASSERT_TRUE(first.data.messages.Has("Success"));
    const std::string stored = InMemory();

    Page stale = MailboxConfigPage(
        Post(With(GoodMailbox("A"), {{"mid", "A"}, {"connectionInterval", "33"}, {"revision", shown}})));
    EXPECT_EQ(List(stale.data, "Errors"),
              std::vector<std::string>{"Not saved: mailbox {A} was changed elsewhere after this page was opened. "
                                       "What you entered is kept below; save again to replace the other change, or "
                                       "reload the page to see it."});
    EXPECT_FALSE(stale.data.messages.Has("Success"));
    EXPECT_FALSE(stale.data.redirect);
    EXPECT_EQ(RecordOf<Mailbox>(stale.data, "Mailbox")->ConnectionInterval, 33);
    EXPECT_EQ(InMemory(), stored);

    const std::string current = Record(stale.data).at("Revision").AsString();
    Page again = MailboxConfigPage(
        Post(With(GoodMailbox("A"), {{"mid", "A"}, {"connectionInterval", "33"}, {"revision", current}})));
    EXPECT_TRUE(again.data.messages.Has("Success"));
    EXPECT_EQ(again.data.redirect, std::optional<std::string>("/mailboxconfig?mid=A"));
  }
}

TEST_F(EditorPageTest, MailboxRefusedFieldsChangeNothing) {
  auto mb = AddMailbox("A");
  std::string before = InMemory();
  Page page = MailboxConfigPage(Post(With(GoodMailbox(""), {{"mid", "A"},
                                                           {"address", ""},
                                                           {"port", " 22"},
                                                           {"sessions", "x"},
                                                           {"connectionInterval", ""}})));
  EXPECT_EQ(List(page.data, "Errors"),
            (std::vector<std::string>{"Mailbox name not entered.", "Server address not entered",
                                      "Invalid server port. Enter a whole number from 1 to 65535.",
                                      "Invalid session max. Enter a whole number up to 64.",
                                      "Invalid connection interval. Enter a whole number from 1 to 525600."}));
  EXPECT_EQ(InMemory(), before);
  EXPECT_FALSE(Exists(configPath));

  // The values that "qor mailbox" refuses, refused the same way: an
  // interval beyond a year would lock the mailbox out, one of 0 would run
  // it without a pause, port 0 connects nowhere, a name with ";" could not
  // be named to "start -mailbox".
  const struct {
    Fields changes;
    std::string error;
  } refused[] = {
      {{{"connectionInterval", "525601"}}, "Invalid connection interval. Enter a whole number from 1 to 525600."},
      {{{"connectionInterval", "0"}}, "Invalid connection interval. Enter a whole number from 1 to 525600."},
      {{{"connectionInterval", "-5"}}, "Invalid connection interval. Enter a whole number from 1 to 525600."},
      {{{"port", "0"}}, "Invalid server port. Enter a whole number from 1 to 65535."},
      {{{"name", "A;B"}}, "Invalid mailbox name: use 1 to 64 characters, without ; and without control characters."},
      {{{"name", std::string(65, 'n')}},
       "Invalid mailbox name: use 1 to 64 characters, without ; and without control characters."},
      {{{"user", " "}}, "Username not entered."},
      {{{"user", "u\x01"}}, "Invalid user: use 1 to 255 characters, without control characters."},
  };
  for (const auto& c : refused) {
    page = MailboxConfigPage(Post(With(With(GoodMailbox("A"), {{"mid", "A"}}), c.changes)));
    EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{c.error}) << c.changes.front().second;
    EXPECT_EQ(InMemory(), before) << c.changes.front().second;
  }

  // A port alone is enough to keep the new user and address out.
  mb->Password = "stored";
  before = InMemory();
  page = MailboxConfigPage(Post(With(GoodMailbox("A"), {{"mid", "A"}, {"port", "70000"}, {"password", "typed"}})));
  EXPECT_EQ(List(page.data, "Errors"),
            std::vector<std::string>{"Invalid server port. Enter a whole number from 1 to 65535."});
  EXPECT_EQ(InMemory(), before);
  // The page shows the form as it was sent, the refused port too, in a
  // copy; the password stays the stored one, shown only as its token.
  const Mailbox* shown = RecordOf<Mailbox>(page.data, "Mailbox");
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(shown, mb.get());
  EXPECT_EQ(shown->Name, "A");
  EXPECT_EQ(shown->Address, "sftp.example");
  EXPECT_EQ(page.data.values.at("Typed").AsMap().at("port").AsString(), "70000");
  EXPECT_EQ(page.data.values.at("Typed").AsMap().at("sessions").AsString(), "3");
  EXPECT_EQ(shown->User, "u1");
  EXPECT_TRUE(shown->ValidateHostKey);
  EXPECT_EQ(shown->Password, "stored");
  EXPECT_EQ(Record(page.data).at("FilterMailbox").AsString(), "A");
}

// A new mailbox whose save was refused is stored nowhere, so its page must
// not offer a password token: posted back, the token would stand for the
// empty stored value and the password typed would be lost without a word.
TEST_F(EditorPageTest, MailboxNewRefusedSaveShowsNoPasswordToken) {
  Page page = MailboxConfigPage(Post(With(GoodMailbox("N"), {{"password", "secret"}, {"address", ""}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Server address not entered"});
  const Mailbox* shown = RecordOf<Mailbox>(page.data, "Mailbox");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Name, "N");  // what was sent still shows
  EXPECT_EQ(shown->User, "u1");
  EXPECT_EQ(PasswordForPage(shown->Password), "");
  EXPECT_EQ(Record(page.data).at("FilterMailbox").AsString(), "");  // still a new mailbox

  // Refused for its name, which another mailbox holds: the same.
  AddMailbox("TAKEN");
  page = MailboxConfigPage(Post(With(GoodMailbox("TAKEN"), {{"password", "secret"}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"A mailbox named {TAKEN} already exists."});
  shown = RecordOf<Mailbox>(page.data, "Mailbox");
  EXPECT_EQ(shown->Name, "TAKEN");
  EXPECT_EQ(shown->Port, 2222);
  EXPECT_EQ(PasswordForPage(shown->Password), "");
  EXPECT_EQ((*appConfig.Mailbox("TAKEN"))->Port, 22);

  // Posted again as the page shows it, with the password typed anew.
  page = MailboxConfigPage(Post(With(GoodMailbox("N"), {{"password", "secret"}})));
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Mailbox {N} saved successfully."});
  auto saved = appConfig.Mailbox("N");
  ASSERT_TRUE(saved.ok());
  auto plain = Decrypt((*saved)->Password, MachineKey());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "secret");
}

TEST_F(EditorPageTest, MailboxSaveAppliesEveryField) {
  auto mb = AddMailbox("A");
  mb->Disabled = true;
  Page page = MailboxConfigPage(Post(With(GoodMailbox("A"), {{"mid", "A"}, {"port", "65535"},
                                                              {"sessions", "-3"}, {"connectionInterval", "1"}})));
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Mailbox {A} saved successfully."});
  EXPECT_EQ(mb->Port, 65535);
  EXPECT_EQ(mb->User, "u1");
  EXPECT_EQ(mb->Sessions, 1);             // below 1 counts as 1
  EXPECT_EQ(mb->ConnectionInterval, 1);
  EXPECT_FALSE(mb->Disabled);             // a box the form lacks is off
  EXPECT_TRUE(mb->PasswordAuthentication);
  EXPECT_TRUE(mb->ValidateHostKey);
  EXPECT_FALSE(mb->PublicKeyAuthentication);
  EXPECT_EQ(mb->Protocol, "SFTP");
  EXPECT_EQ(ReadFile(configPath), InMemory());
}

TEST_F(EditorPageTest, MailboxRename) {
  auto a = AddMailbox("A");
  auto b = AddMailbox("B", "other.example");
  ASSERT_TRUE(appConfig.Save(configPath).ok());
  std::string file_before = ReadFile(configPath);
  std::string before = InMemory();

  // Onto a name another mailbox holds: refused, both stay as they were.
  Page page = MailboxConfigPage(Post(With(GoodMailbox("B"), {{"mid", "A"}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"A mailbox named {B} already exists."});
  EXPECT_EQ(InMemory(), before);
  EXPECT_EQ(ReadFile(configPath), file_before);
  EXPECT_EQ(a->Name, "A");
  EXPECT_EQ(a->User, "");
  EXPECT_EQ(Record(page.data).at("FilterMailbox").AsString(), "A");  // the form still names A
  EXPECT_EQ(RecordOf<Mailbox>(page.data, "Mailbox")->Name, "B");    // as typed

  // Onto a free name: the same record moves and keeps running, and the
  // form names it by its new name.
  page = MailboxConfigPage(Post(With(GoodMailbox("C"), {{"mid", "A"}})));
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Mailbox {C} saved successfully."});
  EXPECT_EQ(Record(page.data).at("FilterMailbox").AsString(), "C");
  EXPECT_FALSE(appConfig.Mailbox("A").ok());
  ASSERT_TRUE(appConfig.Mailbox("C").ok());
  EXPECT_EQ(*appConfig.Mailbox("C"), a);
  EXPECT_FALSE(a->deleted);
  EXPECT_EQ(a->Name, "C");
  EXPECT_EQ(a->User, "u1");
  EXPECT_EQ(*appConfig.Mailbox("B"), b);
  EXPECT_EQ(ReadFile(configPath), InMemory());
}

TEST_F(EditorPageTest, MailboxAddQueuesAJobOnlyInServiceMode) {
  JobQueue queue(10), done(10);
  JobQueue* saved_queue = jobQueue;
  JobQueue* saved_done = jobDone;
  jobQueue = &queue;
  jobDone = &done;

  AddMailbox("TAKEN");
  daemonMode = true;
  Page page = MailboxConfigPage(Post(GoodMailbox("TAKEN")));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"A mailbox named {TAKEN} already exists."});
  EXPECT_EQ((*appConfig.Mailbox("TAKEN"))->User, "");
  EXPECT_EQ(queue.size(), 0u);

  page = MailboxConfigPage(Post(GoodMailbox("NEW")));
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Mailbox {NEW} saved successfully."});
  ASSERT_EQ(queue.size(), 1u);
  std::shared_ptr<Job> job = *queue.TryPop();
  EXPECT_EQ(job->mailbox, *appConfig.Mailbox("NEW"));
  EXPECT_EQ(job->done, &done);
  EXPECT_FALSE(job->manual || job->test);

  daemonMode = false;
  page = MailboxConfigPage(Post(GoodMailbox("QUIET")));
  EXPECT_TRUE(appConfig.Mailbox("QUIET").ok());
  EXPECT_EQ(queue.size(), 0u);

  jobQueue = saved_queue;
  jobDone = saved_done;
}

TEST_F(EditorPageTest, MailboxDelete) {
  auto a = AddMailbox("A");
  a->Password = "stored";
  Page page = MailboxConfigPage(Post({{"op", "delete"}}));
  EXPECT_EQ(List(page.data, "Alert"), std::vector<std::string>{"Mailbox not entered."});
  EXPECT_FALSE(Exists(configPath));

  page = MailboxConfigPage(Post({{"mid", "A"}, {"op", "delete"}}));
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Mailbox {A} deleted successfully."});
  EXPECT_EQ(Record(page.data).at("FilterMailbox").AsString(), "");
  // The page offers the form of a new mailbox: nothing of the removed one,
  // which it could no longer save or delete.
  const Mailbox* shown = RecordOf<Mailbox>(page.data, "Mailbox");
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(shown, a.get());
  EXPECT_EQ(shown->Name, "");
  EXPECT_EQ(shown->Address, "");
  EXPECT_EQ(shown->Port, 22);
  EXPECT_EQ(shown->Password, "");
  EXPECT_EQ(a->Password, "stored");
  EXPECT_TRUE(a->deleted);
  EXPECT_FALSE(appConfig.Mailbox("A").ok());
  EXPECT_EQ(ReadFile(configPath), InMemory());

  page = MailboxConfigPage(Post({{"op", "Delete"}}));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Operation {Delete} not supported."});
}

// ----------------------------------------------------------- folder editors


Fields GoodFolder(const std::string& local, const std::string& remote) {
  return {{"op", "save"}, {"local", local}, {"remote", remote}, {"alias", "In"}, {"runSync", "/bin/true $Local"}};
}

// A folder form opened before another save of the folder is refused, and
// the other save stays.
TEST_F(EditorPageTest, FolderStaleSaveIsRefused) {
  for (auto page_of : {SendFolderConfigPage, ReceiveFolderConfigPage}) {
    appConfig.Mailboxes = MailboxTable{};
    AddMailbox("A");
    ASSERT_TRUE(page_of(Post(With(GoodFolder("$Path/l", "/r"), {{"mid", "A"}}))).data.messages.Has("Success"));
    const Fields opened = {{"mid", "A"}, {"fid", "$Path/l"}, {"rfid", "/r"}};
    const std::string shown = Record(page_of(Get(opened)).data).at("Revision").AsString();
    Page first = page_of(Post(With(With(GoodFolder("$Path/l", "/r"), opened), {{"alias", "first"}, {"revision", shown}})));
    ASSERT_TRUE(first.data.messages.Has("Success"));
    const std::string stored = InMemory();
    Page stale = page_of(Post(With(With(GoodFolder("$Path/l", "/r"), opened), {{"alias", "second"}, {"revision", shown}})));
    EXPECT_EQ(List(stale.data, "Errors").size(), 1u);
    EXPECT_FALSE(stale.data.messages.Has("Success"));
    EXPECT_EQ(InMemory(), stored);
  }
}

// A mailbox takes each pair of local and remote folder once: a new or an
// edited folder that names the folders of another one, however written, is
// refused beside its local folder and changes nothing; a folder saved with
// its own pair written another way is still itself.
TEST_F(EditorPageTest, FolderPairTakenOnce) {
  const std::string taken =
      "Not saved: this mailbox already has a folder with local folder {$Path/l} and remote folder {/r}; each file "
      "would be transferred twice.";
  for (auto page_of : {SendFolderConfigPage, ReceiveFolderConfigPage}) {
    appConfig.Mailboxes = MailboxTable{};
    AddMailbox("A");
    for (const char* local : {"$Path/l", "$Path/m"}) {
      ASSERT_TRUE(page_of(Post(With(GoodFolder(local, "/r"), {{"mid", "A"}}))).data.messages.Has("Success"));
    }
    const std::string stored = InMemory();
    const struct {
      const char* what;
      Fields fields;
    } cases[] = {
        {"the same pair again (a second tab)", With(GoodFolder("$Path/l", "/r"), {{"mid", "A"}})},
        {"written another way", With(GoodFolder(app_.Join("l") + "/", "/r/"), {{"mid", "A"}})},
        {"another folder edited into the pair",
         With(GoodFolder("$Path/./l", "/r"), {{"mid", "A"}, {"fid", "$Path/m"}, {"rfid", "/r"}})},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Page page = page_of(Post(c.fields));
      EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{taken});
      const tmpl::Value fields = page.data.messages.ToValue().AsMap().at("Fields");
      EXPECT_EQ(fields.AsMap().count("local"), 1u);
      EXPECT_FALSE(page.data.messages.Has("Success"));
      EXPECT_EQ(InMemory(), stored);
    }
    Page own = page_of(Post(With(GoodFolder("$Path/l/", "/r"), {{"mid", "A"}, {"fid", "$Path/l"}, {"rfid", "/r"}})));
    EXPECT_TRUE(own.data.messages.Has("Success")) << List(own.data, "Errors").size();
  }
}

TEST_F(EditorPageTest, FolderPagesNeedAMailbox) {
  for (auto page_of : {SendFolderConfigPage, ReceiveFolderConfigPage}) {
    Page page = page_of(Post(GoodFolder("l", "r")));
    EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Mailbox not entered."});
    EXPECT_EQ(Record(page.data).size(), 1u);  // "FilterMailbox" alone
    page = page_of(Get({{"mid", "NOPE"}}));
    EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Mailbox {NOPE} not found."});
    EXPECT_EQ(Record(page.data).count("Folder"), 0u);
  }
}

TEST_F(EditorPageTest, NewFolderDefaultsFollowTheLanguage) {
  AddMailbox("SALES 01");
  struct Case {
    std::string language, send, receive;
  };
  for (const Case& c : {Case{"en-US", "$Path/SALES_01/Send", "$Path/SALES_01/Receive"},
                        Case{"pt-BR", "$Path/SALES_01/Enviar", "$Path/SALES_01/Receber"}}) {
    appConfig.Language = c.language;
    Page send = SendFolderConfigPage(Get({{"mid", "SALES 01"}}));
    EXPECT_EQ(send.name, "MailboxConfigSendFolders");
    const SenderFolder* s = RecordOf<SenderFolder>(send.data, "Folder");
    EXPECT_EQ(s->Local, c.send);
    EXPECT_EQ(s->Backup, "$Path/SALES_01/Backup");
    EXPECT_EQ(s->RemoveBackupAfter, 30);
    EXPECT_TRUE(s->Regex.empty());
    Page receive = ReceiveFolderConfigPage(Get({{"mid", "SALES 01"}}));
    EXPECT_EQ(receive.name, "MailboxConfigReceiveFolders");
    EXPECT_EQ(RecordOf<ReceiveFolder>(receive.data, "Folder")->Local, c.receive);
  }
}

TEST_F(EditorPageTest, SendFolderSaveNewAppendsAndCreatesFolders) {
  auto mb = AddMailbox("M");
  testing::AddSendFolder(*mb, "a", "/a");
  Fields fields = GoodFolder("$Path/out", "/in");
  fields.push_back({"mid", "M"});
  fields.push_back({"backup", "$Path/bak"});
  fields.push_back({"removeBackupAfter", "0"});
  fields.push_back({"disabledListing", "yes"});
  Page page = SendFolderConfigPage(Post(fields));
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Upload folder {$Path/out} saved successfully."});
  ASSERT_EQ(mb->SendFolders.size(), 2u);
  const SenderFolder& f = *mb->SendFolders[1];
  EXPECT_EQ(f.Local, "$Path/out");
  EXPECT_EQ(f.Remote, "/in");
  EXPECT_EQ(f.Alias, "In");
  EXPECT_EQ(f.Backup, "$Path/bak");
  EXPECT_EQ(f.RemoveBackupAfter, 0);
  EXPECT_EQ(f.RunSync, "/bin/true $Local");
  EXPECT_TRUE(f.DisabledListing);
  EXPECT_FALSE(f.Disabled);
  EXPECT_TRUE(Exists(app_.Join("out")));
  EXPECT_TRUE(Exists(app_.Join("bak")));
  EXPECT_EQ(ReadFile(configPath), InMemory());
  // From now on the form names the folder by its pair: sent again, it edits
  // this folder instead of adding another.
  EXPECT_EQ(Record(page.data).at("FilterFolder").AsString(), "$Path/out");
  EXPECT_EQ(Record(page.data).at("FilterRemoteFolder").AsString(), "/in");
}

TEST_F(EditorPageTest, FolderRefusedFieldsChangeNothing) {
  auto mb = AddMailbox("M");
  auto live = testing::AddSendFolder(*mb, "l", "r");
  live->Alias = "old";
  live->RemoveBackupAfter = 7;
  live->Regex = {"x"};
  std::string before = InMemory();
  struct Case {
    const char* what;
    Fields fields;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a new folder without its pair", {{"mid", "M"}, {"op", "save"}},
       {"Local folder not entered", "Remote folder not entered"}},
      {"days below zero", {{"mid", "M"}, {"fid", "l"}, {"rfid", "r"}, {"op", "save"}, {"local", "l"},
                           {"remote", "r"}, {"alias", "new"}, {"removeBackupAfter", "-1"}},
       {"Invalid number of days to keep backup files. Enter a whole number of 0 or more."}},
      {"days not a number", {{"mid", "M"}, {"fid", "l"}, {"rfid", "r"}, {"op", "save"}, {"local", "l"},
                             {"remote", "r"}, {"alias", "new"}, {"removeBackupAfter", "x"}},
       {"Invalid number of days to keep backup files. Enter a whole number of 0 or more."}},
      {"a pair that names no folder", {{"mid", "M"}, {"fid", "l"}, {"rfid", "other"}, {"op", "save"},
                                       {"local", "l"}, {"remote", "r"}},
       {"Upload folder {l} not found"}},
  };
  for (const Case& c : cases) {
    Page page = SendFolderConfigPage(Post(c.fields));
    EXPECT_EQ(List(page.data, "Errors"), c.errors) << c.what;
    EXPECT_EQ(InMemory(), before) << c.what;
    EXPECT_EQ(mb->SendFolders.size(), 1u) << c.what;
  }
  EXPECT_FALSE(Exists(configPath));

  // The page shows the form as it was sent, the refused days too, in a
  // folder of no mailbox; the form still names the folder edited.
  Page page = SendFolderConfigPage(Post(cases[1].fields));
  const SenderFolder* shown = RecordOf<SenderFolder>(page.data, "Folder");
  EXPECT_NE(shown, live.get());
  EXPECT_EQ(shown->Alias, "new");
  EXPECT_EQ(shown->RemoveBackupAfter, -1);
  EXPECT_EQ(Record(page.data).at("FilterFolder").AsString(), "l");
  EXPECT_EQ(Record(page.data).at("FilterRemoteFolder").AsString(), "r");
  page = SendFolderConfigPage(Post(cases[0].fields));
  EXPECT_EQ(RecordOf<SenderFolder>(page.data, "Folder")->Local, "");
}

// A local or backup folder whose path another account could make lead
// elsewhere is refused next to its field before anything is saved or made.
// A path saved before is left to the check before each run, so such a
// folder can still be switched off.
TEST_F(EditorPageTest, FolderPathsAnotherAccountControlsAreRefused) {
  testing::AttackedFolders attacked;
  if (!attacked.ok()) GTEST_SKIP() << "needs root and the account nobody";
  auto mb = AddMailbox("M");
  auto fields_of = [](const PageData& data) {
    const tmpl::Value messages = data.messages.ToValue();
    std::vector<std::string> fields;
    for (const auto& [field, errors] : messages.AsMap().at("Fields").AsMap()) fields.push_back(field);
    return fields;
  };
  for (const testing::AttackedFolder& c : attacked.cases()) {
    const std::string error = "Not saved: folder {" + c.path + "} is refused: " + c.reason +
                              ". Choose a folder whose path no other account can change.";
    const struct {
      Page (*page_of)(const Request&);
      Fields fields;
      std::string field;
    } forms[] = {
        {SendFolderConfigPage, With(GoodFolder(c.path, "/in"), {{"mid", "M"}, {"backup", "$Path/bak"}}), "local"},
        {SendFolderConfigPage, With(GoodFolder("$Path/out", "/in"), {{"mid", "M"}, {"backup", c.path}}), "backup"},
        {ReceiveFolderConfigPage, With(GoodFolder(c.path, "/out"), {{"mid", "M"}}), "local"},
    };
    for (const auto& form : forms) {
      Page page = form.page_of(Post(form.fields));
      EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{error}) << c.what << ", " << form.field;
      EXPECT_EQ(fields_of(page.data), std::vector<std::string>{form.field}) << c.what;
    }
    EXPECT_FALSE(Exists(c.landed)) << c.what;
  }
  EXPECT_TRUE(mb->SendFolders.empty() && mb->ReceiveFolders.empty());
  EXPECT_FALSE(Exists(configPath));
  EXPECT_FALSE(Exists(app_.Join("out")) || Exists(app_.Join("bak")));

  const testing::AttackedFolder& saved = attacked.cases().front();
  testing::AddSendFolder(*mb, saved.path, "/in");
  const Fields unchanged = {{"mid", "M"}, {"fid", saved.path}, {"rfid", "/in"}, {"disabled", "yes"}};
  Page page = SendFolderConfigPage(Post(With(GoodFolder(saved.path, "/in"), unchanged)));
  EXPECT_TRUE(page.data.messages.Has("Success"));
  EXPECT_TRUE(mb->SendFolders.front()->Disabled);
  EXPECT_FALSE(Exists(saved.landed));
}

// A temporary, keys or logs folder that start-up would refuse, or a file
// in a folder's place, is refused next to its field and nothing is saved.
// A folder saved before is judged at each start instead: the other
// settings can still be saved beside it.
TEST_F(EditorPageTest, SettingsFoldersThatStartUpWouldRefuseAreNotSaved) {
  testing::AttackedFolders attacked;
  if (!attacked.ok()) GTEST_SKIP() << "needs root and the account nobody";
  const std::string before = InMemory();
  const std::string file = app_.Join("file");
  testing::WriteFile(file, "");
  std::vector<std::pair<std::string, std::string>> refused;  // the folder, its error
  for (const testing::AttackedFolder& c : attacked.cases()) {
    refused.emplace_back(c.path, "Not saved: folder {" + c.path + "} is refused: " + c.reason + ".");
  }
  refused.emplace_back(file, "Not saved: provided folder {" + file + "} is not a folder.");
  for (const char* field : {"temporaryFolder", "keysFolder", "logFilesPath"}) {
    for (const auto& [folder, error] : refused) {
      Page page = ConfigPage(Post(With(GoodSettings(), {{field, folder}})));
      EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{error}) << field;
      const tmpl::Value messages = page.data.messages.ToValue();
      EXPECT_EQ(messages.AsMap().at("Fields").AsMap().count(field), 1u) << field;
    }
  }
  for (const testing::AttackedFolder& c : attacked.cases()) EXPECT_FALSE(Exists(c.landed)) << c.what;
  EXPECT_EQ(InMemory(), before);
  EXPECT_FALSE(Exists(configPath));

  const std::string saved = attacked.cases().front().path;
  {
    auto records = WriteRecords();
    appConfig.LogsFolder = saved;
  }
  Page page = ConfigPage(Post(With(GoodSettings(), {{"logFilesPath", saved}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{});
  EXPECT_TRUE(Exists(configPath));
}

// A folder that every run would fail on is refused beside its field, as
// "qor sendfolder" refuses it: a name longer than the system takes, a
// backup folder that cannot be made.
TEST_F(EditorPageTest, FolderSaveRefusesFoldersTheRunsCannotUse) {
  auto mb = AddMailbox("M");
  testing::WriteFile(app_.Join("file"), "");
  const std::string too_long = "Folder name too long: at most 255 bytes for each folder of the path and 4095 for "
                               "the whole path.";
  const struct {
    Page (*page_of)(const Request&);
    Fields changes;
    std::string error;
  } cases[] = {
      {SendFolderConfigPage, {{"local", "$Path/" + std::string(256, 'l')}}, too_long},
      {ReceiveFolderConfigPage, {{"local", "/" + std::string(4095, 'l')}}, too_long},
      {SendFolderConfigPage, {{"backup", "$Path/b/" + std::string(300, 'b')}}, too_long},
      {SendFolderConfigPage, {{"backup", "$Path/file/sub"}},
       "Not saved: unable to create folder {$Path/file/sub}. Error: mkdir " + app_.Join("file/sub") +
           ": Not a directory. Choose a folder that the program can create and write files into."},
      {SendFolderConfigPage, {{"backup", "$Path/file"}},
       "Not saved: provided folder {$Path/file} is not a folder. Choose a folder that the program can create and "
       "write files into."},
  };
  for (const auto& c : cases) {
    Page page = c.page_of(Post(With(With(GoodFolder("$Path/out", "/in"), {{"mid", "M"}}), c.changes)));
    EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{c.error}) << c.changes.front().second;
    EXPECT_TRUE(page.data.messages.ToValue().AsMap().at("Fields").AsMap().contains(c.changes.front().first));
  }
  EXPECT_TRUE(mb->SendFolders.empty() && mb->ReceiveFolders.empty());
  EXPECT_FALSE(Exists(configPath));
  EXPECT_FALSE(Exists(app_.Join("out")));
}

TEST_F(EditorPageTest, FolderSaveEditsInPlaceAndKeepsPatterns) {
  auto mb = AddMailbox("M");
  auto live = testing::AddReceiveFolder(*mb, "l", "r");
  live->Regex = {"a", "b"};
  // The conversions that "qor receivefolder -endline" takes, as it takes
  // them; any other value is refused rather than stored as none.
  struct Case {
    std::string endline, stored;
    bool saved = true;
  };
  for (const Case& c : {Case{" linux ", "linux"}, Case{"windows", "windows"}, Case{"", ""}, Case{"Windows", "windows"},
                        Case{"binary", "windows", false}, Case{"mac", "windows", false}}) {
    Fields fields = {{"mid", "M"}, {"fid", "l"}, {"rfid", "r"}, {"op", "save"}, {"local", "l"},
                     {"remote", "r"}, {"endline", c.endline}, {"removeAfterCopy", "yes"}};
    Page page = ReceiveFolderConfigPage(Post(fields));
    if (c.saved) {
      EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Download folder {l} saved successfully."});
    } else {
      EXPECT_EQ(List(page.data, "Errors"),
                std::vector<std::string>{"Invalid line-end conversion: choose binary, Windows or Linux."});
    }
    EXPECT_EQ(live->EndLine, c.stored) << c.endline;
  }
  EXPECT_EQ(mb->ReceiveFolders.size(), 1u);
  EXPECT_EQ(mb->ReceiveFolders[0], live);
  EXPECT_TRUE(live->RemoveAfterCopy);
  EXPECT_EQ(live->Regex, (std::vector<std::string>{"a", "b"}));

  // An empty number of days keeps the folder's own.
  auto send = testing::AddSendFolder(*mb, "s", "r");
  send->RemoveBackupAfter = 9;
  SendFolderConfigPage(Post({{"mid", "M"}, {"fid", "s"}, {"rfid", "r"}, {"op", "save"}, {"local", "s"},
                             {"remote", "r"}, {"removeBackupAfter", ""}}));
  EXPECT_EQ(send->RemoveBackupAfter, 9);
}

TEST_F(EditorPageTest, FolderDelete) {
  auto mb = AddMailbox("M");
  for (const char* local : {"one", "two", "three"})
    testing::AddSendFolder(*mb, local, "/r");
  auto first = mb->SendFolders[0], third = mb->SendFolders[2];

  Page page = SendFolderConfigPage(Post({{"mid", "M"}, {"op", "delete"}}));
  EXPECT_EQ(List(page.data, "Alert"), std::vector<std::string>{"There is no folder to remove."});
  page = SendFolderConfigPage(Post({{"mid", "M"}, {"fid", "two"}, {"rfid", "/other"}, {"op", "delete"}}));
  EXPECT_TRUE(page.data.messages.ToValue().AsMap().empty());
  EXPECT_EQ(mb->SendFolders.size(), 3u);
  EXPECT_FALSE(Exists(configPath));

  page = SendFolderConfigPage(Post({{"mid", "M"}, {"fid", "two"}, {"rfid", "/r"}, {"op", "delete"}}));
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Upload folder {two} deleted successfully."});
  EXPECT_EQ(mb->SendFolders, (std::vector<std::shared_ptr<SenderFolder>>{first, third}));
  EXPECT_EQ(Record(page.data).at("FilterFolder").AsString(), "");
  EXPECT_EQ(Record(page.data).at("FilterRemoteFolder").AsString(), "");
  // The page offers the form of a new folder.
  const SenderFolder* shown = RecordOf<SenderFolder>(page.data, "Folder");
  EXPECT_EQ(shown->Local, "$Path/M/Send");
  EXPECT_EQ(shown->Remote, "");
  EXPECT_EQ(ReadFile(configPath), InMemory());

  page = ReceiveFolderConfigPage(Post({{"mid", "M"}, {"op", "Delete"}}));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Operation {Delete} not supported."});
}

// The settings that size the program are refused above their bounds,
// which are themselves accepted.
TEST_F(EditorPageTest, SizingSettingsAboveTheirLimitsAreRefused) {
  const std::string before = InMemory();
  Page page = ConfigPage(Post(With(GoodSettings(), {{"managers", std::to_string(kMaxManagers + 1)},
                                                    {"transferAgents", "100000000"},
                                                    {"transferRecords", "9223372036854775807"},
                                                    {"deepFolderList", std::to_string(kMaxDeepFolderList + 1)}})));
  EXPECT_EQ(List(page.data, "Errors"),
            (std::vector<std::string>{"Invalid number of transfer managers. Enter a whole number from 1 to 256.",
                                      "Invalid number of transfer agents. Enter a whole number from 1 to 256.",
                                      "Invalid number of transfer records. Enter a whole number from 10 to 100000.",
                                      "Invalid directory listing depth level. Enter a whole number from 0 to 100."}));
  EXPECT_EQ(InMemory(), before);
  EXPECT_FALSE(Exists(configPath));

  AddMailbox("A");
  const std::string with_mailbox = InMemory();
  page = MailboxConfigPage(
      Post(With(GoodMailbox("A"), {{"mid", "A"}, {"sessions", std::to_string(kMaxSessions + 1)}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Invalid session max. Enter a whole number up to 64."});
  EXPECT_EQ(InMemory(), with_mailbox);

  page = ConfigPage(Post(With(GoodSettings(), {{"managers", std::to_string(kMaxManagers)},
                                               {"transferAgents", std::to_string(kMaxTransferAgents)},
                                               {"transferRecords", std::to_string(kMaxTransferRecords)},
                                               {"deepFolderList", std::to_string(kMaxDeepFolderList)}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{});
  page = MailboxConfigPage(Post(With(GoodMailbox("A"), {{"mid", "A"}, {"sessions", std::to_string(kMaxSessions)}})));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{});
  auto records = ReadRecords();
  EXPECT_EQ(appConfig.Managers, kMaxManagers);
  EXPECT_EQ(appConfig.TransferAgents, kMaxTransferAgents);
  EXPECT_EQ(appConfig.TransferRecords, kMaxTransferRecords);
  EXPECT_EQ(appConfig.DeepFolderList, kMaxDeepFolderList);
}

// A folder name with a NUL byte (which the system would cut there) counts
// as not entered.
TEST_F(EditorPageTest, FolderNamesWithANulByteAreNotEntered) {
  auto mb = AddMailbox("M");
  const std::string before = InMemory();
  const std::string nul(1, '\0');
  Page page = SendFolderConfigPage(Post({{"mid", "M"}, {"op", "save"}, {"local", "out" + nul + "x"}, {"remote", "/in"}}));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Local folder not entered"});
  page = ReceiveFolderConfigPage(Post({{"mid", "M"}, {"op", "save"}, {"local", "in"}, {"remote", "/out" + nul}}));
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{"Remote folder not entered"});
  page = ConfigPage(Post(With(GoodSettings(), {{"logFilesPath", "$Path/Logs" + nul + "x"}})));
  EXPECT_EQ(List(page.data, "Errors"),
            std::vector<std::string>{"It is necessary to provide a folder for the log files."});
  EXPECT_EQ(InMemory(), before);
  EXPECT_TRUE(mb->SendFolders.empty());
}

}  // namespace
}  // namespace qor::web
