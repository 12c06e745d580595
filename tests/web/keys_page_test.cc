// The keys page, called directly: listing, key creation, making the new key
// the configured one with its import into the mailboxes on the bank's hosts
// (against the portal fixture), and the download.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "crypto/crypt.h"
#include "support/peers.h"
#include "support/portal_fixture.h"
#include "support/test_support.h"
#include "portal/servers.h"
#include "web/editor_fixture.h"
#include "web/editor_pages.h"

namespace qor::web {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// at() throws when "Records" is absent, which fails the test instead of reading a missing value.
const tmpl::Map& Records(const PageData& data) { return data.values.at("Records").AsMap(); }

// The names of the "Keys" list, in order.
std::vector<std::string> KeyNames(const PageData& data) {
  std::vector<std::string> names;
  // Each entry of the "Keys" list is a map whose "File" map holds the entry's "Name".
  for (const tmpl::Value& v : Records(data).at("Keys").AsList()) {
    const tmpl::Value& info = v.AsMap().at("File");
    names.push_back(info.AsMap().at("Name").AsString());
  }
  return names;
}

// An application folder with an English configuration; a portal can be
// started on a loopback address that becomes a bank host.
class KeysPageTest : public testing::PortalTest {
 protected:
  // The page as a request shows it; fails the test when it answered itself.
  Page Show(const std::string& method, const Fields& fields) {
    Response response;
    // KeysPage returns no page when it wrote the response itself, as a download or a 404 does.
    // Show then returns an empty Page, so the caller's checks fail without dereferencing an empty
    // optional.
    std::optional<Page> page = KeysPage(MakeRequest(method, fields), response);
    EXPECT_TRUE(page.has_value());
    return page ? std::move(*page) : Page{};
  }

  std::vector<std::string> KeyFiles() {
    std::vector<std::string> names;
    // Sorting by name puts a pair's "-key.txt" file before its "-pub.txt" file, which the tests
    // rely on through names[0] and names[1].
    Page page = Show("GET", {{"o", "name"}});
    return KeyNames(page.data);
  }

};

TEST_F(KeysPageTest, CreatesAPairInTheKeysFolder) {
  // The passphrase is sent with a blank on each side.
  Page page = Show("POST", {{"op", "create"}, {"algorithm", "rsa-1024"}, {"password", " pass "}});
  EXPECT_EQ(page.name, "Keys");
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Key rsa-1024 successfully created."});
  std::vector<std::string> names = KeyFiles();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0].find("-rsa-1024-key.txt"), std::string::npos);
  EXPECT_NE(names[1].find("-rsa-1024-pub.txt"), std::string::npos);
  // The passphrase is taken trimmed; the configuration is left alone.
  std::string key_file = app_.Join("Keys/" + names[0]);
  // ssh-keygen -y prints the public key of the private key file and exits with 0 only if the
  // passphrase "pass" opens it.
  auto check = testing::RunProgram({"/usr/bin/ssh-keygen", "-y", "-P", "pass", "-f", key_file});
  EXPECT_EQ(check.status, 0) << check.err;
  // No useAsDefault was sent, so PrivateKey stays empty and no configuration file is written.
  EXPECT_EQ(appConfig.PrivateKey, "");
  EXPECT_FALSE(Exists(configPath));
}

TEST_F(KeysPageTest, RefusesWhatItCannotCreate) {
  struct Case {
    const char* what;
    std::string method;
    Fields fields;
    std::vector<std::string> errors;
  };
  // Algorithms and operations are matched exactly, so "RSA-2048" and "Create" are refused. A
  // create asked by GET does nothing and reports no error.
  const Case cases[] = {
      {"algorithm in capitals", "POST", {{"op", "create"}, {"algorithm", "RSA-2048"}},
       {"Algorithm {RSA-2048} not supported"}},
      {"no algorithm", "POST", {{"op", "create"}}, {"Algorithm {} not supported"}},
      {"create asked by GET", "GET", {{"op", "create"}, {"algorithm", "rsa-1024"}}, {}},
      {"unknown operation", "POST", {{"op", "Create"}}, {"Operation {Create} not supported."}},
  };
  for (const Case& c : cases) {
    Page page = Show(c.method, c.fields);
    EXPECT_EQ(List(page.data, "Errors"), c.errors) << c.what;
    EXPECT_FALSE(page.data.messages.Has("Success")) << c.what;
  }
  // None of the refused requests left a key file behind.
  EXPECT_TRUE(KeyFiles().empty());
}

TEST_F(KeysPageTest, ListingAndKeyInUse) {
  mkdir(app_.Join("Keys").c_str(), 0755);
  // The two files are 2 and 1 bytes long, so by size they sort apart.
  WriteFile(app_.Join("Keys/b-key.txt"), "bb");
  WriteFile(app_.Join("Keys/a-key.txt"), "a");
  struct Case {
    const char* what;
    std::string private_key;
    std::string in_use;
  };
  // A configured key inside the keys folder is shown by its file name alone; any other path is
  // shown whole.
  const Case cases[] = {
      {"in the keys folder", "$Path/Keys/a-key.txt", "a-key.txt"},
      {"elsewhere", "/srv/keys/x.txt", "/srv/keys/x.txt"},
  };
  for (const Case& c : cases) {
    appConfig.PrivateKey = c.private_key;
    // The order name is lower-cased to "size", and ot "Z" sorts largest first, so b-key.txt (2
    // bytes) comes before a-key.txt (1 byte).
    Page page = Show("GET", {{"o", "SIZE"}, {"ot", "Z"}});
    EXPECT_EQ(Records(page.data).at("KeyInUse").AsString(), c.in_use) << c.what;
    EXPECT_EQ(KeyNames(page.data), (std::vector<std::string>{"b-key.txt", "a-key.txt"})) << c.what;
    EXPECT_EQ(Records(page.data).at("Order").AsString(), "size");
  }
  // Without an order: newest first.
  Page page = Show("GET", {});
  EXPECT_EQ(Records(page.data).at("Order").AsString(), "date");
  EXPECT_EQ(Records(page.data).at("OrderType").AsString(), "");
}

TEST_F(KeysPageTest, KeysFolderThatCannotBeMade) {
  // A plain file stands where the keys folder would be, so the folder cannot be created.
  WriteFile(app_.Join("blocked"), "a file");
  appConfig.KeysFolder = "$Path/blocked";
  Page page = Show("POST", {{"op", "create"}, {"algorithm", "rsa-1024"}});
  std::vector<std::string> errors = List(page.data, "Errors");
  // The failed creation is reported first, then the failed reading of the keys.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Could not create keys folder. Error: provided folder {$Path/blocked} is not a folder");
  EXPECT_EQ(errors[1].rfind("Unable to read keys. Error: ", 0), 0u) << errors[1];
}

TEST_F(KeysPageTest, Download) {
  mkdir(app_.Join("Keys").c_str(), 0755);
  mkdir(app_.Join("Keys/sub").c_str(), 0755);
  // The name holds a double quote, to test its quoting in the header.
  WriteFile(app_.Join("Keys/k\"1.txt"), "PRIVATE");
  WriteFile(app_.Join("outside.txt"), "SECRET");

  Response response;
  // The id is trimmed before the look-up. The page answers the request itself with a stream, so it
  // returns no page.
  EXPECT_FALSE(KeysPage(MakeRequest("GET", {{"op", "download"}, {"id", " k\"1.txt "}}), response).has_value());
  EXPECT_EQ(response.status, 200);
  // The quote in the file name is escaped with a backslash inside the quoted filename.
  EXPECT_EQ(response.Header("Content-Disposition"), "attachment; filename=\"k\\\"1.txt\"");
  EXPECT_EQ(response.Header("Content-Type"), "application/octet-stream");
  std::string body;
  ASSERT_TRUE(response.stream);
  EXPECT_TRUE(response.stream([&](std::string_view piece) {
    body += piece;
    return true;
  }));
  EXPECT_EQ(body, "PRIVATE");

  // Only plain entries of the keys folder are served.
  for (const char* id : {"", ".", "..", "../outside.txt", "sub", "missing.txt", "sub/../k\"1.txt"}) {
    Response refused;
    EXPECT_FALSE(KeysPage(MakeRequest("POST", {{"op", "download"}, {"id", id}}), refused).has_value()) << id;
    EXPECT_EQ(refused.status, 404) << id;
    EXPECT_EQ(refused.body, "404 page not found\n") << id;
  }
}

TEST_F(KeysPageTest, NewDefaultKeyIsImportedOncePerBankAddress) {
  // The test is skipped when FixedPortsReason gives a reason, since the portal needs its fixed
  // loopback address.
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  testing::PortalPeer& portal = StartPortal("127.12.3.1", "user", "secret");
  NewMailbox("A", "127.12.3.1", "user", "secret");
  NewMailbox("B", "127.12.3.1", "user", "secret");           // the same address: one import
  NewMailbox("C", "elsewhere.example", "user", "secret");  // not a bank host: left alone
  // The blanks around "yes" are trimmed, so the box counts as checked.
  Page page = Show("POST", {{"op", "create"}, {"algorithm", "rsa-1024"}, {"useAsDefault", " yes "}});
  EXPECT_EQ(List(page.data, "Errors"), std::vector<std::string>{});
  EXPECT_EQ(List(page.data, "Success"), std::vector<std::string>{"Key rsa-1024 successfully created and imported."});

  std::vector<testing::PortalRequest> requests = portal.Requests();
  // Only one import is made: A and B share one address, and C is not on a bank host.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].xml["op"], "importssh");
  std::vector<std::string> names = KeyFiles();
  ASSERT_EQ(names.size(), 2u);
  // The imported key is the content of the pair's public "-pub.txt" file.
  EXPECT_EQ(requests[0].xml["key"], ReadFile(app_.Join("Keys/" + names[1])));
  // The new key is the configured one, and saved.
  EXPECT_EQ(appConfig.PrivateKey, "$Path/Keys/" + names[0]);
  EXPECT_EQ(appConfig.PrivateKeyPassword, "");
  EXPECT_NE(ReadFile(configPath).find("\"private_key\": \"$Path/Keys/" + names[0] + "\""), std::string::npos);

  // A refused import is reported and withholds the success text.
  portal.SetReply("importssh", 500);
  page = Show("POST", {{"op", "create"}, {"algorithm", "rsa-1024"}, {"useAsDefault", "yes"}});
  // The error names the bank address rather than the mailboxes.
  EXPECT_EQ(List(page.data, "Errors"),
            std::vector<std::string>{"Failed to import public key on {127.12.3.1}. Error: the bank portal answered 500 Internal Server Error"});
  EXPECT_FALSE(page.data.messages.Has("Success"));
}

}  // namespace
}  // namespace qor::web
