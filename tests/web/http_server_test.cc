// The configurator's server as a browser or a command-line client meets it:
// the built qor in an application folder of its own, spoken to over HTTP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/paths.h"
#include "crypto/crypt.h"
#include "support/test_support.h"
#include "support/web/qor_server.h"
#include "tmpl/template.h"

namespace qor::testing {
namespace {

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* title;     // expected page title, or
  const char* location;  // expected Location of a redirect
};

TEST(HttpServerTest, RouteTable) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  std::filesystem::create_directories(app.Join("root/img/sub"));

  const RouteCase cases[] = {
      {"GET", "/", 200, "Mailboxes", nullptr},
      {"GET", "/index", 200, "Mailboxes", nullptr},
      // Paths that no route names show the mailbox list.
      {"GET", "/index.html", 200, "Mailboxes", nullptr},
      {"GET", "/nothing", 200, "Mailboxes", nullptr},
      {"POST", "/", 200, "Mailboxes", nullptr},
      {"GET", "/help", 200, "Help", nullptr},
      {"GET", "/about", 200, "About", nullptr},
      {"GET", "/firstexecution", 200, "Initial setting", nullptr},
      {"GET", "/transfers", 200, "Transfers", nullptr},
      {"GET", "/logs", 200, "Logs", nullptr},
      {"GET", "/send", 200, "Manual Send", nullptr},
      {"GET", "/config", 200, "Settings", nullptr},
      {"GET", "/keys", 200, "SSH Keys", nullptr},
      {"GET", "/mailboxconfig", 200, "Mailbox Settings", nullptr},
      // Methods outside a route's list: the status line only.
      {"HEAD", "/help", 405, nullptr, nullptr},
      {"POST", "/help", 405, nullptr, nullptr},
      {"PUT", "/help", 405, nullptr, nullptr},
      {"HEAD", "/about", 405, nullptr, nullptr},
      {"DELETE", "/transfers", 405, nullptr, nullptr},
      {"PUT", "/", 405, nullptr, nullptr},
      // Unclean paths go to their clean form, the query kept.
      {"GET", "/js/../config", 301, nullptr, "/config"},
      {"GET", "/a//b/./c?x=1&y=%20", 301, nullptr, "/a/b/c?x=1&y=%20"},
      {"GET", "/help/..", 301, nullptr, "/"},
      {"GET", "/js", 301, nullptr, "/js/"},
      {"GET", "/css?v=2", 301, nullptr, "/css/?v=2"},
      {"GET", "/img", 301, nullptr, "/img/"},
      // A folder under an asset prefix: a redirect to the slash, then 403.
      {"GET", "/img/sub", 301, nullptr, "/img/sub/"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply r = Fetch(qor.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.title) {
      EXPECT_EQ(TitleOf(r.body), c.title);
    }
    if (c.location) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(HttpServerTest, EveryAnswerCarriesTheSecurityHeaders) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  for (const char* target : {"/help", "/css/style.css", "/nothing/here"}) {
    SCOPED_TRACE(target);
    HttpReply r = Fetch(qor.port(), "GET", target);
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
    EXPECT_NE(r.Header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  }
  HttpReply page = Fetch(qor.port(), "GET", "/help");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST(HttpServerTest, StaticAssetStatuses) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  std::filesystem::create_directories(app.Join("root/js"));
  WriteFile(app.Join("root/js/page.unknown"), "<!DOCTYPE html><p>x</p>");
  WriteFile(app.Join("root/css/blob.unknown"), std::string("\x00\x01\x02\x03", 4));

  struct Case {
    const char* target;
    int status;
    const char* content_type;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"/js/", 403, "text/plain; charset=utf-8", "Forbidden\n"},
      {"/img/sub/", 403, "text/plain; charset=utf-8", "Forbidden\n"},
      {"/img/none.png", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/css/none/deeper.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/css/style.css", 200, "text/css; charset=utf-8", nullptr},
      // No known extension: the type is sniffed from the content.
      {"/js/page.unknown", 200, "text/html; charset=utf-8", "<!DOCTYPE html><p>x</p>"},
      {"/css/blob.unknown", 200, "application/octet-stream", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = Fetch(qor.port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  HttpReply icon = Fetch(qor.port(), "GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("Content-Type"), "image/png");
  EXPECT_EQ(icon.body, ReadFile(app.Join("root/img/favicon.png")));
}

TEST(HttpServerTest, ConditionalAndRangeRequests) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  std::string content;
  for (int i = 0; i < 10; ++i) content += "0123456789";
  std::filesystem::create_directories(app.Join("root/js"));
  const std::string file = app.Join("root/js/data.txt");
  WriteFile(file, content);
  // Saturday, 1 June 2024 12:00:00 UTC.
  const timespec times[2] = {{1717243200, 0}, {1717243200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string modified = "Sat, 01 Jun 2024 12:00:00 GMT";
  const std::string earlier = "Sat, 01 Jun 2024 11:59:59 GMT";

  struct Case {
    const char* name;
    HeaderList headers;
    int status;
    std::string body;           // "*" : not checked
    const char* content_range;  // nullptr: no header expected
  } cases[] = {
      {"whole file", {}, 200, content, nullptr},
      {"first ten bytes", {{"Range", "bytes=0-9"}}, 206, "0123456789", "bytes 0-9/100"},
      {"suffix", {{"Range", "bytes=-5"}}, 206, "56789", "bytes 95-99/100"},
      {"open end", {{"Range", "bytes=98-"}}, 206, "89", "bytes 98-99/100"},
      {"the last ten bytes", {{"Range", "bytes=90-99"}}, 206, "0123456789", "bytes 90-99/100"},
      {"end one past the last byte", {{"Range", "bytes=90-100"}}, 206, "0123456789", "bytes 90-99/100"},
      {"end past the size", {{"Range", "bytes=90-200"}}, 206, "0123456789", "bytes 90-99/100"},
      {"past the end", {{"Range", "bytes=100-200"}}, 416, "invalid range: failed to overlap\n", "bytes */100"},
      {"not bytes", {{"Range", "lines=1-2"}}, 416, "invalid range\n", nullptr},
      {"reversed", {{"Range", "bytes=9-0"}}, 416, "invalid range\n", nullptr},
      {"the last none", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */100"},
      // Several ranges get the whole file.
      {"more than the file", {{"Range", "bytes=0-99,0-99"}}, 200, content, nullptr},
      {"two ranges", {{"Range", "bytes=0-1,5-6"}}, 200, content, nullptr},
      {"If-Range matches", {{"Range", "bytes=0-1"}, {"If-Range", modified}}, 206, "01", "bytes 0-1/100"},
      {"If-Range older", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, content, nullptr},
      {"If-Range with a tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, content, nullptr},
      {"not modified", {{"If-Modified-Since", modified}}, 304, "", nullptr},
      {"modified since", {{"If-Modified-Since", earlier}}, 200, content, nullptr},
      {"unmodified since", {{"If-Unmodified-Since", modified}}, 200, content, nullptr},
      {"modified after", {{"If-Unmodified-Since", earlier}}, 412, "", nullptr},
      {"bad date ignored", {{"If-Modified-Since", "yesterday"}}, 200, content, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Fetch(qor.port(), "GET", "/js/data.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Content-Range"), c.content_range ? c.content_range : "");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.Header("Last-Modified"), modified);
    }
  }

  HttpReply head = Fetch(qor.port(), "HEAD", "/js/data.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "100");
  EXPECT_EQ(head.body, "");
}

TEST(HttpServerTest, FirstExecutionGate) {
  TempDir app;
  const std::string config = ServerConfig(false);
  QorServer qor(app.path(), config);
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));

  // Every gated route shows the first-execution page; logoff stops nothing.
  for (const char* target : {"/help", "/logs", "/logoff", "/nothing", "/firstexecution"}) {
    SCOPED_TRACE(target);
    HttpReply r = Fetch(qor.port(), "GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(TitleOf(r.body), "Initial setting");
  }
  EXPECT_TRUE(qor.Running());
  // The first-execution page's own method list decides.
  EXPECT_EQ(Fetch(qor.port(), "PUT", "/help").status, 405);
  EXPECT_EQ(Fetch(qor.port(), "HEAD", "/about").status, 405);
  // A post to any gated route is the set-up form; the body wins over the
  // query, and a blank user is no user.
  HttpReply post = Fetch(qor.port(), "POST", "/config?user=fromquery", {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "user=+%20&password=x");
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("Username not entered."), std::string::npos);
  // Assets are not gated.
  EXPECT_EQ(Fetch(qor.port(), "GET", "/css/style.css").status, 200);

  // "lang" switches the language of this very answer, codes only.
  struct {
    const char* lang;
    const char* title;
  } langs[] = {
      {"pt-BR", "Configuração Inicial"}, {"EN-us", "Configuração Inicial"}, {"English", "Configuração Inicial"},
      {"en-US", "Initial setting"},
  };
  for (const auto& l : langs) {
    SCOPED_TRACE(l.lang);
    HttpReply r = Fetch(qor.port(), "GET", std::string("/firstexecution?lang=") + l.lang);
    EXPECT_EQ(TitleOf(r.body), l.title);
  }
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
}

TEST(HttpServerTest, ForeignHostNamesAreRefused) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct {
    std::string host;
    int status;
  } cases[] = {
      {"evil.example", 403},
      {"evil.example:" + std::to_string(qor.port()), 403},
      {"localhost.evil.example", 403},
      {"localhost:" + std::to_string(qor.port()), 200},
      {"LOCALHOST", 200},
      {"127.0.0.1", 200},
      {"10.1.2.3:80", 200},
      {"[::1]:8080", 200},
      {std::string(host), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const char* target : {"/help", "/css/style.css"}) {
      HttpReply r = Fetch(qor.port(), "GET", target, {{"Host", c.host}});
      EXPECT_EQ(r.status, c.status);
    }
  }
}

TEST(HttpServerTest, CrossSiteRequestsThatChangeSomethingAreRefused) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(false));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));
  const std::string self = "http://127.0.0.1:" + std::to_string(qor.port());
  const HeaderList form{{"Content-Type", "application/x-www-form-urlencoded"}};
  auto with = [&](HeaderList extra) {
    HeaderList all = form;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct {
    const char* name;
    const char* method;
    const char* target;
    HeaderList headers;
    int status;
  } cases[] = {
      {"post from another site", "POST", "/firstexecution", with({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"post from a sibling site", "POST", "/firstexecution", with({{"Sec-Fetch-Site", "same-site"}}), 403},
      {"post with a foreign origin", "POST", "/firstexecution", with({{"Origin", "http://evil.example"}}), 403},
      {"post with another port", "POST", "/firstexecution", with({{"Origin", "http://127.0.0.1:1"}}), 403},
      {"post with an opaque origin", "POST", "/firstexecution", with({{"Origin", "null"}}), 403},
      {"opaque origin from a sandboxed frame", "POST", "/firstexecution",
       with({{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}), 403},
      // A browser sends "null" for the page's own form under its no-referrer policy.
      {"post from the page itself without referrer", "POST", "/firstexecution",
       with({{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}), 200},
      {"language switch from another site", "GET", "/firstexecution?lang=pt-BR", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"logoff from another site", "GET", "/logoff", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      // What changes nothing may be linked from anywhere.
      {"plain link from another site", "GET", "/help", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"post from the page itself", "POST", "/firstexecution",
       with({{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}}), 200},
      {"post without these headers", "POST", "/firstexecution", form, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Fetch(qor.port(), c.method, c.target, c.headers, std::string(c.method) == "POST" ? "user=" : "");
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
}

TEST(HttpServerTest, RequestBodyIsCapped) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(false));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const HeaderList form{{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string fits = "user=&pad=" + std::string(16 * 1024 - 10, 'a');
  EXPECT_EQ(Fetch(qor.port(), "POST", "/firstexecution", form, fits).status, 200);
  EXPECT_EQ(Fetch(qor.port(), "POST", "/firstexecution", form, fits + "a").status, 413);
  EXPECT_EQ(Fetch(qor.port(), "POST", "/firstexecution", form, "user=&pad=" + std::string(2 << 20, 'a')).status, 413);
  // Without a length the body is counted as it comes, in chunks, and the
  // connection is cut, unanswered, at the byte past the limit.
  auto chunked = [&](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return Exchange(qor.port(), "POST /firstexecution HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + TokenCookie() +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: "
                                    "chunked\r\nConnection: close\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n")
        .status;
  };
  EXPECT_EQ(chunked(fits), 200);
  EXPECT_EQ(chunked(fits + "a"), 0);
  EXPECT_TRUE(qor.Running());
}

// True when the server closes fd (or resets it) within 30 s, without an
// answer.
bool ClosedWithoutAnswer(int fd) {
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[256];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(HttpServerTest, SlowConnectionsDoNotHoldUpOthers) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  // Requests whose headers never end, and connections that send nothing.
  std::vector<std::unique_ptr<LoopbackConnection>> slow, idle;
  const std::string start = "GET /help HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<LoopbackConnection>(qor.port()));
    ASSERT_GE(slow.back()->fd(), 0) << i;
    ASSERT_EQ(send(slow.back()->fd(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<LoopbackConnection>(qor.port()));
    ASSERT_GE(idle.back()->fd(), 0) << i;
  }
  EXPECT_EQ(TitleOf(Fetch(qor.port(), "GET", "/help").body), "Help");

  // The server does not wait for ever: unfinished headers and a kept-alive
  // connection without a next request are closed.
  HttpConnection kept(qor.port());
  EXPECT_EQ(kept.Send("GET", "/help").status, 200);
  EXPECT_TRUE(ClosedWithoutAnswer(slow.front()->fd())) << "unfinished headers were waited for";
  EXPECT_TRUE(ClosedWithoutAnswer(idle.front()->fd())) << "a silent connection was kept";
  EXPECT_TRUE(ClosedWithoutAnswer(kept.fd())) << "an idle kept-alive connection was kept";
  EXPECT_TRUE(qor.Running());
}

TEST(HttpServerTest, LogoffDeliversThePageThenTheProgramEnds) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  HttpReply r = Fetch(qor.port(), "DELETE", "/logoff");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(TitleOf(r.body), "The configurator has stopped.");
  EXPECT_NE(r.body.find("</html>"), std::string::npos);
  EXPECT_EQ(qor.Wait(), 0);
  EXPECT_EQ(Fetch(qor.port(), "GET", "/help").status, 0);
  const std::string log = qor.Log();
  const std::string port = std::to_string(qor.port());
  EXPECT_NE(log.find("\tInfo\tStarting HTTP manager on address: 127.0.0.1 port: " + port + "...\n"), std::string::npos)
      << log;
  // The log names the file with the token; standard output alone shows it.
  EXPECT_NE(log.find("\tInfo\tOpen your browser at http://127.0.0.1:" + port + " with the access token in " +
                     app.Join("configurator.url") + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nOpen your browser at http://127.0.0.1:" + port + "/?token=" + kTestToken + "\n"),
            std::string::npos)
      << log;
}

TEST(HttpServerTest, AllInterfacesAreShownAsLocalhost) {
  TempDir app;
  std::string config = ServerConfig(true);
  config.replace(config.find("127.0.0.1\""), 10, "0.0.0.0\"");
  QorServer qor(app.path(), config);
  ASSERT_TRUE(qor.ok()) << qor.error();
  EXPECT_EQ(Fetch(qor.port(), "GET", "/logoff").status, 200);
  EXPECT_EQ(qor.Wait(), 0);
  const std::string port = std::to_string(qor.port());
  const std::string log = qor.Log();
  EXPECT_NE(log.find("Starting HTTP manager on address: 0.0.0.0 port: " + port + "..."), std::string::npos) << log;
  EXPECT_NE(log.find("Open your browser at http://localhost:" + port + " with the access token in "), std::string::npos)
      << log;
  EXPECT_NE(log.find("\nOpen your browser at http://localhost:" + port + "/?token="), std::string::npos) << log;
  // Other machines could reach it: the log says that they are refused.
  EXPECT_NE(log.find("\tWarning\tHTTP manager listens on {0.0.0.0}"), std::string::npos) << log;
}

TEST(HttpServerTest, SecondInstanceOnTheSamePortFails) {
  TempDir app, other;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  std::string config = ServerConfig(true);
  config.replace(config.find("@PORT@"), 6, std::to_string(qor.port()));
  WriteFile(other.Join("config.json"), config);
  std::filesystem::copy(std::string(QOR_SOURCE_DIR) + "/root", other.Join("root"),
                        std::filesystem::copy_options::recursive);
  RunResult second = RunQor(other.path(), {});
  EXPECT_EQ(second.status, 1);
  // Nothing says that it runs.
  EXPECT_EQ(second.out.find("Open your browser"), std::string::npos) << second.out;
  EXPECT_FALSE(Exists(other.Join("configurator.url")));
  const std::string expected = "\tError\tUnable to start HTTP manager. Error: listen tcp 127.0.0.1:" +
                               std::to_string(qor.port()) + ": bind: Address already in use\n";
  EXPECT_NE(second.out.find(expected), std::string::npos) << second.out;
  EXPECT_EQ(Fetch(qor.port(), "GET", "/help").status, 200);
}

TEST(HttpServerTest, BrokenTemplateFolderStillServesAssets) {
  TempDir app;
  std::filesystem::copy(std::string(QOR_SOURCE_DIR) + "/root", app.Join("root"),
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(app.Join("root/html/extra"));
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  HttpReply page = Fetch(qor.port(), "GET", "/help");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "");
  EXPECT_EQ(Fetch(qor.port(), "GET", "/css/style.css").status, 200);
  EXPECT_EQ(Fetch(qor.port(), "GET", "/logoff").status, 200);
  EXPECT_EQ(qor.Wait(), 0);
  const std::string log = qor.Log();
  EXPECT_NE(log.find("Unable to read template directory. Erro: "), std::string::npos) << log;
  EXPECT_NE(log.find("Could not run template. Error: no template set is loaded\n"), std::string::npos) << log;
}

TEST(HttpServerTest, ServiceKeepsRunningAfterLogoff) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true), {"start", "-daemon"});
  ASSERT_TRUE(qor.ok()) << qor.error();
  EXPECT_EQ(TitleOf(Fetch(qor.port(), "GET", "/help").body), "Help");
  EXPECT_EQ(Fetch(qor.port(), "GET", "/logoff").status, 200);
  // The configurator is gone; the transfers go on.
  EXPECT_TRUE(WaitUntil([&] { return Fetch(qor.port(), "GET", "/help").status == 0; }))
      << "the configurator still answers after its logoff";
  EXPECT_TRUE(qor.Running());
}

TEST(HttpServerTest, OnlyRequestsWithTheAccessTokenGetIn) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));
  const std::string token = kTestToken;
  const HeaderList none{{"Cookie", ""}};

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    HeaderList headers;
    int status;
    const char* location;  // of a 303
  } cases[] = {
      {"no token", "GET", "/help", none, 401, nullptr},
      {"another token", "GET", "/help", {{"Cookie", "qor_token=guess"}}, 401, nullptr},
      {"the cookie among others", "GET", "/help", {{"Cookie", "a=1; qor_token=" + token + "; b=2"}}, 200, nullptr},
      {"the token in the query", "GET", "/send?a=1&token=" + token + "&b=%20", none, 303, "/send?a=1&b=%20"},
      {"the token alone", "GET", "/?token=" + token, none, 303, "/"},
      {"another token in the query", "GET", "/help?token=guess", none, 401, nullptr},
      {"a form without it", "POST", "/mailboxconfig?op=delete&mid=BANK", none, 401, nullptr},
      {"a logoff without it", "GET", "/logoff", none, 401, nullptr},
      // The assets carry nothing of the configuration.
      {"a style", "GET", "/css/style.css", none, 200, nullptr},
      {"the icon", "GET", "/favicon.ico", none, 200, nullptr},
      {"a path that leaves the assets", "GET", "/js/../config", none, 401, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Fetch(qor.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(TitleOf(r.body), "Access token required");
      EXPECT_NE(r.body.find("configurator.url"), std::string::npos) << r.body;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "");  // no password is set: no login dialog
    }
    if (c.status == 303) {
      EXPECT_EQ(r.Header("Location"), c.location);
      EXPECT_EQ(r.Header("Set-Cookie"), "qor_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      // The cookie it sets lets the next request in.
      std::string cookie = r.Header("Set-Cookie").substr(0, r.Header("Set-Cookie").find(';'));
      EXPECT_EQ(TitleOf(Fetch(qor.port(), "GET", "/help", {{"Cookie", cookie}}).body), "Help");
    }
  }
  EXPECT_TRUE(qor.Running());
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
}

TEST(HttpServerTest, EachStartHasItsOwnTokenOutsideTheLog) {
  TempDir app;
  // Without QOR_CONFIGURATOR_TOKEN qor makes a token of its own.
  QorServer qor(app.path(), ServerConfig(true), {}, {"QOR_CONFIGURATOR_TOKEN="});
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string url_file = app.Join("configurator.url");
  struct stat st;
  ASSERT_EQ(stat(url_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string url = ReadFile(url_file);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(qor.port()) + "/?token=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string token = url.substr(prefix.size(), url.size() - prefix.size() - 1);
  EXPECT_EQ(token.size(), 64u) << token;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(qor.Log().find("\nOpen your browser at " + url), std::string::npos) << qor.Log();

  EXPECT_EQ(Fetch(qor.port(), "GET", "/help").status, 401);  // the test token is not this one
  HttpReply in = Fetch(qor.port(), "GET", "/?token=" + token, {{"Cookie", ""}});
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(Fetch(qor.port(), "GET", "/logoff", {{"Cookie", "qor_token=" + token}}).status, 200);
  EXPECT_EQ(qor.Wait(), 0);
  EXPECT_FALSE(Exists(url_file));
  for (const std::string& name : NamesIn(app.Join("Logs"))) {
    const std::string log = ReadFile(app.Join("Logs/" + name));
    EXPECT_EQ(log.find(token), std::string::npos) << name << ":\n" << log;
    EXPECT_NE(log.find("with the access token in " + url_file), std::string::npos) << log;
  }
}

TEST(HttpServerTest, ThePasswordAlsoLetsLoopbackIn) {
  TempDir app;
  std::string config = ServerConfig(true);
  config.replace(config.find("en-US"), 5, "pt-BR");
  QorServer qor(app.path(), config, {}, {"QOR_CONFIGURATOR_PASSWORD=s3cret-phrase"});
  ASSERT_TRUE(qor.ok()) << qor.error();
  // Basic "anyone:s3cret-phrase" and "anyone:wrong".
  EXPECT_EQ(Fetch(qor.port(), "GET", "/help", {{"Authorization", "Basic YW55b25lOnMzY3JldC1waHJhc2U="}}).status, 200);
  HttpReply refused = Fetch(qor.port(), "GET", "/help", {{"Authorization", "Basic YW55b25lOndyb25n"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"qor configurator\", charset=\"UTF-8\"");
  // In the configured language.
  EXPECT_EQ(TitleOf(refused.body), "Token de acesso necessário");
  EXPECT_NE(refused.body.find("<html lang=\"pt-BR\">"), std::string::npos) << refused.body;
}

// The value of the input field id in html ("" when absent).
std::string InputValue(const std::string& html, const std::string& id) {
  size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  at = html.find("value=\"", at);
  if (at == std::string::npos) return "";
  at += 7;
  return html.substr(at, html.find('"', at) - at);
}

TEST(HttpServerTest, StoredPasswordsDoNotFollowAChangedDestination) {
  TempDir app;
  auto sealed = Encrypt("mailbox secret", MachineKey());
  auto proxy_sealed = Encrypt("proxy secret", MachineKey());
  ASSERT_TRUE(sealed.ok() && proxy_sealed.ok());
  std::string config = ServerConfig(false);
  config.replace(config.find("\"disable_autoupdate\""), 0,
                 "\"mailboxes\": {\"BANK\": {\"address\": \"sftp.bank.example\", \"port\": 22, \"user\": \"acme\", "
                 "\"password\": \"" + *sealed + "\", \"disabled\": true}},\n"
                 "  \"proxy_address\": \"proxy.example\", \"proxy_port\": 3128, \"proxy_type\": \"http\", "
                 "\"proxy_user\": \"pu\", \"proxy_password\": \"" + *proxy_sealed + "\",\n  ");
  QorServer qor(app.path(), config);
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));
  const HeaderList form{{"Content-Type", "application/x-www-form-urlencoded"}};

  // What the mailbox page hands out in place of the password.
  const std::string page_token = InputValue(Fetch(qor.port(), "GET", "/mailboxconfig?mid=BANK").body, "password");
  ASSERT_FALSE(page_token.empty());
  auto mailbox_form = [&](const std::string& address, const std::string& port, const std::string& user,
                          const std::string& password) {
    return "op=save&name=BANK&sessions=1&connectionInterval=10&disabled=yes&address=" + address +
           "&port=" + port + "&user=" + user + "&password=" + password;
  };
  const std::string refused_text = "The server address, port or user changed: enter the mailbox password again.";
  struct Case {
    const char* name;
    std::string body;
  } refused[] = {
      {"another address", mailbox_form("evil.example", "22", "acme", page_token)},
      {"another port", mailbox_form("sftp.bank.example", "2222", "acme", page_token)},
      {"another user", mailbox_form("sftp.bank.example", "22", "root", page_token)},
      {"the stored text sent back", mailbox_form("evil.example", "22", "acme", tmpl::QueryEscape(*sealed))},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    HttpReply r = Fetch(qor.port(), "POST", "/mailboxconfig?mid=BANK", form, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(refused_text), std::string::npos) << r.body;
    EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
  }

  // The proxy password follows the same rule on the settings page.
  const std::string settings_page = Fetch(qor.port(), "GET", "/config").body;
  const std::string proxy_token = InputValue(settings_page, "proxyPassword");
  ASSERT_FALSE(proxy_token.empty());
  auto settings_form = [&](const std::string& proxy_address) {
    return "op=save&httpConfigAddress=127.0.0.1&httpConfigPort=" + std::to_string(qor.port()) +
           "&transferSequence=0&managers=1&transferAgents=1&transferRecords=10&deepFolderList=0"
           "&proxyAddress=" + proxy_address + "&proxyPort=3128&proxyType=http&proxyUser=pu&proxyPassword=" +
           proxy_token + "&logFilesPath=%24Path%2FLogs&removeLogsAfter=0&language=en-US";
  };
  HttpReply moved = Fetch(qor.port(), "POST", "/config", form, settings_form("evil.example"));
  EXPECT_NE(moved.body.find("The proxy address, port or user changed: enter the proxy password again."),
            std::string::npos)
      << moved.body;
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);

  // Where nothing moved, the token keeps the passwords; a password typed
  // anew may go anywhere.
  // A save answers with the page it leads to, which says so.
  auto followed = [&](const HttpReply& answer) {
    EXPECT_EQ(answer.status, 303) << answer.body;
    return Fetch(qor.port(), "GET", answer.Header("location")).body;
  };
  const std::string same = followed(Fetch(qor.port(), "POST", "/config", form, settings_form("proxy.example")));
  EXPECT_NE(same.find("Settings saved successfully."), std::string::npos) << same;
  const std::string retyped = followed(Fetch(qor.port(), "POST", "/mailboxconfig?mid=BANK", form,
                                             mailbox_form("sftp2.bank.example", "22", "acme", "typed")));
  EXPECT_NE(retyped.find("Mailbox {BANK} saved successfully."), std::string::npos) << retyped;
  const std::string saved = ReadFile(app.Join("config.json"));
  EXPECT_NE(saved.find(*proxy_sealed), std::string::npos) << saved;
  EXPECT_EQ(saved.find(*sealed), std::string::npos) << saved;
}

TEST(HttpServerTest, NothingIsAnsweredAfterTheLogoff) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));
  HttpConnection kept(qor.port());
  ASSERT_EQ(kept.Send("GET", "/help").status, 200);
  ASSERT_EQ(Fetch(qor.port(), "GET", "/logoff").status, 200);
  // A save sent on the connection kept alive from before.
  HttpReply late = kept.Send("POST", "/mailboxconfig", {{"Content-Type", "application/x-www-form-urlencoded"}},
                             "op=save&name=LATE&address=sftp.example&port=22&sessions=1&connectionInterval=10");
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(qor.Wait(), 0);
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
}

TEST(HttpServerTest, ARequestWithoutLengthHasAnEmptyBody) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  auto bare = [&](const std::string& method, const std::string& target) {
    return Exchange(qor.port(), method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + TokenCookie() +
                                    "\r\nConnection: close\r\n\r\n");
  };
  EXPECT_EQ(bare("POST", "/help").status, 405);
  EXPECT_EQ(bare("PUT", "/help").status, 405);
  // A chunked body is a body all the same.
  HttpReply chunked = Exchange(qor.port(), "POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                               TokenCookie() +
                                               "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                               "8\r\nop=bogus\r\n0\r\n\r\n");
  EXPECT_NE(chunked.body.find("Operation {bogus} not supported."), std::string::npos) << chunked.body;
  HttpReply logoff = bare("POST", "/logoff");
  EXPECT_EQ(logoff.status, 200);
  EXPECT_EQ(TitleOf(logoff.body), "The configurator has stopped.");
  EXPECT_EQ(qor.Wait(), 0);
}

TEST(HttpServerTest, PagesIgnoreRanges) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  WriteFile(app.Join("Keys/key.txt"), "0123456789");
  const HeaderList form{{"Content-Type", "application/x-www-form-urlencoded"}};
  for (const char* range : {"bytes=zz", "bytes=0-5", "bytes=-0", "bytes=500-"}) {
    SCOPED_TRACE(range);
    HeaderList headers = form;
    headers.emplace_back("Range", range);
    // The form is read, and the page comes whole.
    HttpReply post = Fetch(qor.port(), "POST", "/mailboxconfig", headers, "op=bogus");
    EXPECT_EQ(post.status, 200);
    EXPECT_NE(post.body.find("Operation {bogus} not supported."), std::string::npos) << post.body;
    EXPECT_NE(post.body.find("</html>"), std::string::npos);
    HttpReply download = Fetch(qor.port(), "GET", "/keys?op=download&id=key.txt", {{"Range", range}});
    if (std::string(range) == "bytes=0-5") {
      EXPECT_EQ(download.status, 206);
      EXPECT_EQ(download.body, "012345");
    } else {
      EXPECT_EQ(download.status, 200);
      EXPECT_EQ(download.body, "0123456789");
    }
  }
}

}  // namespace
}  // namespace qor::testing

namespace qor::testing {
namespace {

TEST(HttpServerTest, TheTokenRedirectStaysOnThisSite) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string token = kTestToken;
  struct Case {
    std::string target;
    const char* location;
  } cases[] = {
      {"//evil.example/?token=" + token, "/evil.example/"},
      {"/%2fevil.example/?token=" + token, "/evil.example/"},
      {"///evil.example?token=" + token, "/evil.example"},
      {"/%5Cevil.example/?token=" + token, "/%5Cevil.example/"},
      // An absolute URL in the request line: its path only.
      {"http://evil.example/?token=" + token, "/"},
      {"http://evil.example//other.example/?token=" + token, "/other.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = Exchange(qor.port(), "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), c.location);
  }
}

TEST(HttpServerTest, AnAssetNameThatCannotBeAFileIsNotFound) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  for (const std::string& name : {std::string(256, 'a') + ".css", std::string(5000, 'b'), std::string("a%00.css")}) {
    SCOPED_TRACE(name.substr(0, 20));
    HttpReply r = Fetch(qor.port(), "GET", "/css/" + name, {{"Cookie", ""}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST(HttpServerTest, TextIsCompressedWhenItPays) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  std::string small, large;
  while (small.size() < 4096) small += "body { color: black; }\n";
  while (large.size() < 300 * 1024) large += "body { color: black; }\n";
  WriteFile(app.Join("root/css/small.css"), small);
  WriteFile(app.Join("root/css/large.css"), large);
  struct Case {
    const char* target;
    const char* accept;
    bool compressed;
  } cases[] = {
      {"/css/small.css", "gzip, deflate, br", true},
      {"/css/small.css", "br", false},
      {"/css/small.css", "gzip;q=0", false},
      // Larger than compressing is worth on loopback.
      {"/css/large.css", "gzip", false},
      {"/help", "gzip", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.accept);
    HttpReply r = Fetch(qor.port(), "GET", c.target, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), c.compressed ? "gzip" : "");
    std::string body = r.body;
    if (c.compressed) {
      z_stream z{};
      ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
      std::string out(1 << 20, '\0');
      z.next_in = reinterpret_cast<Bytef*>(body.data());
      z.avail_in = static_cast<uInt>(body.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
      out.resize(z.total_out);
      inflateEnd(&z);
      body = out;
    }
    if (std::string(c.target) == "/css/small.css") {
      EXPECT_EQ(body, small);
    } else if (std::string(c.target) == "/css/large.css") {
      EXPECT_EQ(body, large);
    } else {
      EXPECT_EQ(TitleOf(body), "Help");
    }
  }
}

TEST(HttpServerTest, BodiesAreRefusedBeforeTheyAreRead) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  const std::string stored = ReadFile(app.Join("config.json"));
  // Only the head is sent: an answer proves that no body was awaited.
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"a compressed body", "POST /mailboxconfig HTTP/1.1\r\nCookie: " + TokenCookie() +
                                "\r\nContent-Encoding: gzip\r\nContent-Length: 1019197\r\n", 415},
      {"a body over the limit", "POST /mailboxconfig HTTP/1.1\r\nCookie: " + TokenCookie() +
                                    "\r\nContent-Length: 1000000\r\n", 413},
      {"a body without the token", "POST /mailboxconfig HTTP/1.1\r\nContent-Length: 1000\r\n", 401},
      {"a body that asks to continue, without the token",
       "PUT /config HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Exchange(qor.port(), c.head + "Host: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
  EXPECT_EQ(Fetch(qor.port(), "GET", "/help").status, 200);
}

// The resident size of process pid in KiB (0 when unknown).
long ResidentKiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// Sends head, then a chunked body of up to total bytes until the server
// stops taking it; the number of body bytes it took.
int64_t SendChunked(int port, const std::string& head, int64_t total) {
  LoopbackConnection conn(port);
  if (conn.fd() < 0) return -1;
  timeval limit{5, 0};
  setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (send(conn.fd(), head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return -1;
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
  int64_t sent = 0;
  while (sent < total) {
    ssize_t n = send(conn.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  return sent;
}

TEST(HttpServerTest, AHugeBodyCostsNoMemory) {
  TempDir app;
  QorServer qor(app.path(), ServerConfig(true));
  ASSERT_TRUE(qor.ok()) << qor.error();
  ASSERT_EQ(Fetch(qor.port(), "GET", "/help").status, 200);
  const long before = ResidentKiB(qor.pid());
  const int64_t total = 400LL << 20;
  for (const std::string& head :
       {"POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + TokenCookie() +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
        std::string("PRI / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")}) {
    SCOPED_TRACE(head.substr(0, 20));
    EXPECT_LT(SendChunked(qor.port(), head, total), total);
  }
  EXPECT_EQ(Fetch(qor.port(), "GET", "/help").status, 200);
  EXPECT_LT(ResidentKiB(qor.pid()) - before, 8 * 1024);
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(HttpServerTest, OnlyTheRightAccountsGetIn) {
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root to start";
  const std::string save = "POST /mailboxconfig HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + TokenCookie() +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n"
                           "Connection: close\r\n\r\nop=delete&mid=BANK&x";
  {
    TempDir app;
    QorServer qor(app.path(), ServerConfig(true));
    ASSERT_TRUE(qor.ok()) << qor.error();
    const std::string stored = ReadFile(app.Join("config.json"));
    // The owner's cookie, replayed by another account.
    const std::string refused = ReplyAsNobody(qor.port(), save);
    EXPECT_EQ(StatusLine(refused), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(refused.find("QOR_CONFIGURATOR_USERS"), std::string::npos) << refused;
    EXPECT_EQ(StatusLine(ReplyAsNobody(qor.port(), "GET /css/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                   "Connection: close\r\n\r\n")),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(ReadFile(app.Join("config.json")), stored);
    HttpReply page = Fetch(qor.port(), "GET", "/help");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(TitleOf(page.body), "Help");
  }
  for (const char* users : {"nobody", "1234, 65534"}) {
    SCOPED_TRACE(users);
    TempDir app;
    QorServer qor(app.path(), ServerConfig(true), {}, {std::string("QOR_CONFIGURATOR_USERS=") + users});
    ASSERT_TRUE(qor.ok()) << qor.error();
    EXPECT_EQ(StatusLine(ReplyAsNobody(qor.port(), "GET /help HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + TokenCookie() +
                                                 "\r\nConnection: close\r\n\r\n")),
              "HTTP/1.1 200 OK");
  }
}

TEST(HttpServerTest, StartFailuresStopTheStart) {
  struct Case {
    const char* name;
    const char* language;
    bool root;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      // In English whatever the language: the reason is the system's English.
      {"no root folder", "en-US", false, {}, "\tError\tUnable to start HTTP manager. Error: "},
      {"no root folder, Portuguese", "pt-BR", false, {}, "\tError\tUnable to start HTTP manager. Error: "},
      {"a short password", "en-US", true, {"QOR_CONFIGURATOR_PASSWORD=short-pass1"},
       "QOR_CONFIGURATOR_PASSWORD is shorter than 12 characters"},
      {"an unknown account", "en-US", true, {"QOR_CONFIGURATOR_USERS=no-such-account"},
       "QOR_CONFIGURATOR_USERS names the unknown account {no-such-account}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    std::string config = ServerConfig(true);
    config.replace(config.find("en-US"), 5, c.language);
    ClosedPort closed;
    config.replace(config.find("@PORT@"), 6, std::to_string(closed.port()));
    WriteFile(app.Join("config.json"), config);
    if (c.root) {
      std::filesystem::copy(std::string(QOR_SOURCE_DIR) + "/root", app.Join("root"),
                            std::filesystem::copy_options::recursive);
    }
    RunResult run = RunQorWithEnv(app.path(), c.env, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Open your browser"), std::string::npos) << run.out;
    EXPECT_FALSE(Exists(app.Join("configurator.url")));
    EXPECT_EQ(run.out.find("Erro:"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace qor::testing
