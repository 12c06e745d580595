// What the pages share: form values, messages, stored passwords, sorted
// listings, rendering, forms run once and messages kept for the next page.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/config.h"
#include "crypto/crypt.h"
#include "support/test_support.h"
#include "web/page_framework.h"

namespace qor::web {
namespace {

using qor::testing::TempDir;
using qor::testing::WriteFile;

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language is set inside the WriteRecords scope, so message IDs produce the English texts
    // checked below.
    auto l = WriteRecords();
    appConfig.Language = "en-US";
  }
};

// Each form field maps to its list of values; the helpers read the first one.
Request WithForm(std::map<std::string, std::vector<std::string>> form) {
  Request r;
  r.method = "GET";
  r.path = "/";
  r.form = std::move(form);
  return r;
}

TEST_F(PageTest, FormValues) {
  // "neg" is INT64_MIN and "big" is INT64_MAX plus one, so the first parses and the second
  // overflows to nullopt. A leading blank, an empty value and non-digits give nullopt, while a
  // leading "+" is accepted.
  Request r = WithForm({{"a", {"  x y \t", "second"}},
                        {"n", {"+42"}},
                        {"neg", {"-9223372036854775808"}},
                        {"big", {"9223372036854775808"}},
                        {"blank", {" 1"}},
                        {"empty", {""}},
                        {"nbsp", {"\xC2\xA0z\xE3\x80\x80"}},
                        {"yes", {"yes"}},
                        {"Yes", {"Yes"}}});
  EXPECT_EQ(r.Raw("a"), "  x y \t");  // the first value, as sent
  EXPECT_EQ(r.Text("a"), "x y");
  EXPECT_EQ(r.Text("nbsp"), "z");  // Unicode blanks are trimmed too
  EXPECT_EQ(r.Raw("absent"), "");
  EXPECT_EQ(r.Int("n"), 42);
  EXPECT_EQ(r.Int("neg"), INT64_MIN);
  EXPECT_EQ(r.Int("big"), std::nullopt);
  EXPECT_EQ(r.Int("blank"), std::nullopt);
  EXPECT_EQ(r.Int("empty"), std::nullopt);
  EXPECT_EQ(r.Int("a"), std::nullopt);
  // Check wants exactly "yes"; "Yes" is false.
  EXPECT_TRUE(r.Check("yes"));
  EXPECT_FALSE(r.Check("Yes"));
  EXPECT_FALSE(r.Check("absent"));
}

TEST_F(PageTest, MessagesEscapeWhatTheyAreFilledWith) {
  Messages m;
  // AddID fills the ID's {} placeholder with the HTML-escaped argument, while Add keeps its text
  // as given.
  m.AddID("Errors", "MailboxNotFound", {"<b>&\"'"});
  m.AddID("Success", "TransfersDeleted");
  m.Add("Success", "<table>markup</table>");
  ASSERT_TRUE(m.Has("Errors"));
  EXPECT_FALSE(m.Has("Alerts"));
  // The quotes are escaped as the numeric entities &#34; and &#39;.
  EXPECT_EQ(*m.Get("Errors"), std::vector<std::string>{"Mailbox {&lt;b&gt;&amp;&#34;&#39;} not found."});
  EXPECT_EQ(*m.Get("Success"), (std::vector<std::string>{"Transfers deleted", "<table>markup</table>"}));
}

TEST_F(PageTest, StoredPasswordsNeverReachThePage) {
  auto stored = Encrypt("secret", MachineKey());
  ASSERT_TRUE(stored.ok());
  // PasswordForPage gives a token in place of the stored value, and the token does not hold the
  // plain password; an empty stored value stays empty.
  const std::string token = PasswordForPage(stored.value());
  EXPECT_NE(token, stored.value());
  EXPECT_EQ(token.find("secret"), std::string::npos);
  EXPECT_EQ(PasswordForPage(""), "");

  // An empty field clears the password, and the token or the stored value itself keeps it. Any
  // other text is encrypted as the new password with its blanks kept, as " new " shows.
  EXPECT_EQ(StoredPasswordFromForm("", stored.value()).value(), "");                // cleared
  EXPECT_EQ(StoredPasswordFromForm(token, stored.value()).value(), stored.value());  // kept
  EXPECT_EQ(StoredPasswordFromForm(stored.value(), stored.value()).value(), stored.value());
  auto changed = StoredPasswordFromForm(" new ", stored.value());
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(Decrypt(changed.value(), MachineKey()).value(), " new ");
}

TEST_F(PageTest, SortedFolderListing) {
  TempDir dir;
  // name, size, modification time
  const std::tuple<const char*, int, int64_t> files[] = {
      {"b.txt", 30, 1000}, {"A.txt", 10, 3000}, {"c.txt", 20, 2000}, {"d.txt", 20, 500}};
  for (const auto& [name, size, mtime] : files) {
    std::string path = dir.Join(name);
    WriteFile(path, std::string(size, 'x'));
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
  // A folder shows no size: by size it sorts as empty, whatever its entry's
  // own size.
  ASSERT_EQ(mkdir(dir.Join("e").c_str(), 0755), 0);
  const timespec old_time[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Join("e").c_str(), old_time, 0), 0);
  // With date_z_default the default is newest first: A (3000), c (2000), b (1000), d (500), e
  // (100). Otherwise it is by name with case ignored, so A sorts before b. By size the folder
  // counts as 0: e, A (10), c and d (20, in name order even with "Z"), b (30). Only "z" or "Z"
  // reverses, so "zz" sorts up, and an unknown o falls back to name.
  struct Case {
    const char* o;
    const char* ot;
    bool date_z_default;
    std::vector<std::string> names;
    const char* order;
    const char* order_type;
  } cases[] = {
      {"", "", true, {"A.txt", "c.txt", "b.txt", "d.txt", "e"}, "date", ""},    // newest first
      {"date", "", true, {"e", "d.txt", "b.txt", "c.txt", "A.txt"}, "date", "z"},
      {"", "", false, {"A.txt", "b.txt", "c.txt", "d.txt", "e"}, "name", "z"},  // by name, lower-cased
      {"name", "z", false, {"e", "d.txt", "c.txt", "b.txt", "A.txt"}, "name", ""},
      {"SIZE", "", false, {"e", "A.txt", "c.txt", "d.txt", "b.txt"}, "size", "z"},  // ties keep name order
      {"size", "Z", false, {"b.txt", "c.txt", "d.txt", "A.txt", "e"}, "size", ""},
      {"size", "zz", false, {"e", "A.txt", "c.txt", "d.txt", "b.txt"}, "size", ""},
      {"xyz", "", false, {"A.txt", "b.txt", "c.txt", "d.txt", "e"}, "name", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.o) + "/" + c.ot);
    Messages m;
    // The last argument is the message ID used when the folder cannot be read.
    SortedListing l = ListFolderSorted(dir.path(), WithForm({{"o", {c.o}}, {"ot", {c.ot}}}), c.date_z_default, m,
                                       "UnableToReadLogFolder");
    std::vector<std::string> names;
    for (const FileInfo& f : l.files) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(l.order, c.order);
    EXPECT_EQ(l.order_type, c.order_type);
    EXPECT_FALSE(m.Has("Errors"));
  }

  Messages m;
  SortedListing l = ListFolderSorted(dir.Join("missing"), WithForm({{"o", {"Size"}}}), true, m,
                                     "UnableToReadLogFolder");
  EXPECT_TRUE(l.files.empty());
  // "Size" is lower-cased even though the read failed and nothing was sorted.
  EXPECT_EQ(l.order, "size");  // as read: no sort took place
  ASSERT_TRUE(m.Has("Errors"));
  EXPECT_EQ(m.Get("Errors")->front().rfind("Unable to read logs folder. Error: ", 0), 0u) << m.Get("Errors")->front();
}

TEST_F(PageTest, RenderWritesThePageOrReportsTheFailure) {
  // Templates are read from the source tree's root/html, whose folder QOR_SOURCE_DIR gives.
  ASSERT_TRUE(LoadTemplates(std::string(QOR_SOURCE_DIR) + "/root/html").ok());
  Response ok;
  Page help{"Help", {}};
  // The title ID "Help" gives the title "Help · qor".
  help.data.title_id = "Help";
  help.data.with_messages = false;
  Render(ok, help);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("<title>Help · qor</title>"), std::string::npos);

  Response missing;
  Page unknown{"NoSuchTemplate", {}};
  unknown.data.fixed_title = "x";
  ::testing::internal::CaptureStdout();
  Render(missing, unknown);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Could not run template. Error: ", 0), 0u) << out;
}

// A form posted twice with the same token (a double click) runs once, and
// both posts get the first one's answer; another form of the page, or a
// post without a token, runs.
TEST_F(PageTest, AFormRunsOncePerToken) {
  int runs = 0;
  // Each run counts itself and puts its number in the redirect, so a Location shows which run
  // answered.
  auto act = [&](Response& r) {
    ++runs;
    r.SeeOther("/done?run=" + std::to_string(runs));
  };
  Request post = WithForm({{"once", {"t1"}}, {"op", {"create"}}, {"algorithm", {"rsa-4096"}}});
  post.method = "POST";
  Response first, second;
  RunOnce(post, first, act);
  // The same "once" token t1 with the same fields does not run act again, and the second post gets
  // the first run's 303 and Location.
  RunOnce(post, second, act);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(second.status, 303);
  EXPECT_EQ(second.Header("Location"), "/done?run=1");

  Request other = post;
  // A changed field makes another form, so it runs as run 2 despite the same token.
  other.form["algorithm"] = {"rsa-2048"};
  Response third;
  RunOnce(other, third, act);
  EXPECT_EQ(third.Header("Location"), "/done?run=2");

  // Without a "once" token each post runs, as runs 3 and 4.
  Request typed = WithForm({{"op", {"create"}}});
  Response a, b;
  RunOnce(typed, a, act);
  RunOnce(typed, b, act);
  EXPECT_EQ(runs, 4);
}

// The messages of a redirect are shown by the first page that asks for
// them, and only by it.
TEST_F(PageTest, KeptMessagesAreShownOnce) {
  Messages m;
  m.AddID("Success", "TransfersDeleted");
  Response r;
  // The messages are carried in the Location's msg query parameter.
  RedirectWithMessages(r, "/transfers", m);
  const std::string location = r.Header("Location");
  ASSERT_EQ(location.rfind("/transfers?msg=", 0), 0u);
  // The value is everything after the first '='.
  Request shown = WithForm({{"msg", {location.substr(location.find('=') + 1)}}});
  std::optional<KeptMessages> kept = TakeKeptMessages(shown);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept->messages.Get("Success"), std::vector<std::string>{"Transfers deleted"});
  // Taking the kept messages a second time finds none.
  EXPECT_FALSE(TakeKeptMessages(shown).has_value());

  Response nothing;
  // Empty messages give the plain location with no msg parameter.
  RedirectWithMessages(nothing, "/transfers", Messages());
  EXPECT_EQ(nothing.Header("Location"), "/transfers");
}

}  // namespace
}  // namespace qor::web
