// The access decision: the account of a loopback peer, remote peers and
// their password, the host names, and the access token, which the
// environment may set to any text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "web/access.h"

namespace qor::web {
namespace {

// The account that the rules below let in on loopback.
constexpr uid_t kOwner = 1000;
const PeerAccount kOwnerPeer{kOwner, ""};

AccessRules Rules() {
  AccessRules rules;
  rules.accounts = {kOwner};
  return rules;
}

// What the server decides for request from peer: a password it carries is
// checked when the decision needs it, as the throttle's turn does.
Access Decide(const AccessRules& rules, const Request& request, Response& response,
              const PeerAccount& peer = kOwnerPeer) {
  Password password = SentPassword(rules, request);
  Access access = DecideAccess(rules, request, peer, password, response);
  if (access != Access::kNeedsPassword) return access;
  password = PasswordIsRight(rules, request) ? Password::kRight : Password::kWrong;
  return DecideAccess(rules, request, peer, password, response);
}

Request Loopback(const std::string& query, const std::string& cookie) {
  Request r;
  r.method = "GET";
  r.path = "/send";
  r.remote_addr = "127.0.0.1";
  r.raw_query = query;
  r.headers = {{"host", "127.0.0.1:9010"}};
  if (!cookie.empty()) r.headers["cookie"] = cookie;
  return r;
}

TEST(AccessTokenTest, AnyTextTravelsEscaped) {
  AccessRules rules = Rules();
  rules.token = "a b;c/ü=";
  const std::string escaped = "a%20b%3Bc%2F%C3%BC%3D";
  EXPECT_EQ(TokenURL("localhost", 9010, rules.token), "http://localhost:9010/?token=" + escaped);

  Response traded;
  EXPECT_EQ(Decide(rules, Loopback("token=" + escaped + "&tokens=1&x=token", ""), traded), Access::kRefused);
  EXPECT_EQ(traded.status, 303);
  EXPECT_EQ(traded.Header("Location"), "/send?tokens=1&x=token");
  EXPECT_EQ(traded.Header("Set-Cookie"), "qor_token=" + escaped + "; Path=/; HttpOnly; SameSite=Strict");

  struct Case {
    const char* cookie;
    bool passes;
  } cases[] = {
      {"qor_token=a%20b%3Bc%2F%C3%BC%3D", true},
      {"x=1;qor_token=a%20b%3Bc%2F%C3%BC%3D; y=2", true},
      {"qor_token=a b", false},
      {"qor_token=", false},
      {"other_token=a%20b%3Bc%2F%C3%BC%3D", false},
  };
  for (const Case& c : cases) {
    Response w;
    EXPECT_EQ(Decide(rules, Loopback("", c.cookie), w) == Access::kGranted, c.passes) << c.cookie;
    if (!c.passes) {
      EXPECT_EQ(w.status, 401) << c.cookie;
    }
  }
}

// A request for a static asset, which needs no token.
Request From(const std::string& remote, std::map<std::string, std::string> headers) {
  Request r;
  r.method = "GET";
  r.path = "/css/style.css";
  r.remote_addr = remote;
  r.headers = std::move(headers);
  return r;
}

TEST(AccessTest, RemotePeersNeedThePassword) {
  AccessRules open = Rules();
  AccessRules guarded = Rules();
  guarded.password = "s3cret";
  const std::string good = "Basic " + std::string("YW55b25lOnMzY3JldA==");  // anyone:s3cret
  const std::string bad = "Basic " + std::string("YW55b25lOnMzY3JldA0=");   // anyone:s3cret\r
  struct Case {
    const char* name;
    const AccessRules* rules;
    std::string remote;
    std::string authorization;
    int status;  // 0: let through
  } cases[] = {
      {"loopback", &open, "127.0.0.1", "", 0},
      {"other loopback address", &open, "127.3.4.5", "", 0},
      {"IPv6 loopback", &open, "::1", "", 0},
      {"mapped loopback", &open, "::ffff:127.0.0.1", "", 0},
      {"remote without a password set", &open, "192.0.2.7", good, 403},
      {"remote IPv6 without a password set", &open, "2001:db8::1", "", 403},
      {"remote without credentials", &guarded, "192.0.2.7", "", 401},
      {"remote with a wrong password", &guarded, "192.0.2.7", bad, 401},
      {"remote with another scheme", &guarded, "192.0.2.7", "Bearer s3cret", 401},
      {"remote with the password", &guarded, "192.0.2.7", good, 0},
      {"loopback needs none", &guarded, "127.0.0.1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers{{"host", "127.0.0.1"}};
    if (!c.authorization.empty()) headers["authorization"] = c.authorization;
    Response w;
    const Request request = From(c.remote, headers);
    EXPECT_EQ(Decide(*c.rules, request, w) == Access::kGranted, c.status == 0);
    // Only a password sent to a server that has one is checked.
    EXPECT_EQ(SentPassword(*c.rules, request) == Password::kUnchecked,
              c.rules == &guarded && !c.authorization.empty() && c.authorization.rfind("Basic ", 0) == 0);
    if (c.status != 0) {
      EXPECT_EQ(w.status, c.status);
    }
    if (c.status == 403) {
      EXPECT_NE(w.body.find(kPasswordVariable), std::string::npos) << w.body;
    }
    if (c.status == 401) {
      EXPECT_EQ(w.Header("WWW-Authenticate").rfind("Basic ", 0), 0u);
    }
  }
}

TEST(AccessTest, HostNames) {
  AccessRules rules = Rules();
  rules.host_names = {"qor.example", "workstation"};
  struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"qor.example:9010", true}, {"WORKSTATION", true}, {"localhost", true}, {"192.168.0.1:1", true},
      {"[fe80::1]", true},        {"evil.example", false}, {"qor.example.evil", false}, {"[::1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Response w;
    EXPECT_EQ(Decide(rules, From("127.0.0.1", {{"host", c.host}}), w) == Access::kGranted, c.allowed)
        << c.host;
  }
  Response w;
  // No Host header at all (HTTP/1.0).
  EXPECT_EQ(Decide(rules, From("127.0.0.1", {}), w), Access::kGranted);
}

TEST(AccessTest, LoopbackPeersNeedAnAllowedLiveAccount) {
  const AccessRules rules = Rules();
  struct Case {
    const char* name;
    std::string remote;
    PeerAccount peer;
    int status;  // 0: let through
    const char* says;
  } cases[] = {
      {"the owner", "127.0.0.1", kOwnerPeer, 0, ""},
      {"another account", "127.0.0.1", {kOwner + 1, ""}, 403, "QOR_CONFIGURATOR_USERS"},
      {"another account over IPv6", "::1", {kOwner + 1, ""}, 403, "QOR_CONFIGURATOR_USERS"},
      // A socket closed by its process (the kernel calls it root's): the
      // page says so, not how to let an account in.
      {"no live socket", "127.0.0.1", {std::nullopt, ""}, 403, "no longer holds it"},
      {"no lookup answers", "127.0.0.1", {std::nullopt, "socket diagnostics: <refused>"}, 403,
       "socket diagnostics: &lt;refused&gt;"},
      // Remote peers are judged by the password, not by account.
      {"remote peer", "192.0.2.7", {std::nullopt, ""}, 403, "QOR_CONFIGURATOR_PASSWORD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w;
    const Request request = From(c.remote, {{"host", "127.0.0.1"}});
    EXPECT_EQ(Decide(rules, request, w, c.peer) == Access::kGranted, c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(w.status, c.status);
      EXPECT_NE(w.body.find(c.says), std::string::npos) << w.body;
    }
  }
}

TEST(AccessTest, AccountIdsMustFit) {
  struct Case {
    const char* users;
    bool accepted;
  } cases[] = {
      {"0, 65534", true},
      {"4294967294", true},
      // The kernel's "no account", and numbers that would wrap around to root.
      {"4294967295", false},
      {"4294967296", false},
      {"18446744073709551616", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.users);
    ASSERT_EQ(setenv(kUsersVariable, c.users, 1), 0);
    auto rules = AccessRulesFromEnvironment("");
    EXPECT_EQ(rules.ok(), c.accepted) << rules.message();
    if (!c.accepted) {
      EXPECT_EQ(rules.message(), std::string("QOR_CONFIGURATOR_USERS names {") + c.users + "}, which is no account id");
    }
  }
  unsetenv(kUsersVariable);
}

}  // namespace
}  // namespace qor::web
