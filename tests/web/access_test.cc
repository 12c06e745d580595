// The access checks: remote peers and their password, the host names, and
// the access token, which the environment may set to any text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "web/access.h"

namespace qor::web {
namespace {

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
  AccessRules rules;
  rules.token = "a b;c/ü=";
  const std::string escaped = "a%20b%3Bc%2F%C3%BC%3D";
  EXPECT_EQ(TokenURL("localhost", 9010, rules.token), "http://localhost:9010/?token=" + escaped);

  Response traded;
  EXPECT_EQ(CheckAccess(rules, Loopback("token=" + escaped + "&tokens=1&x=token", ""), true, traded), Access::kRefused);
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
    EXPECT_EQ(CheckAccess(rules, Loopback("", c.cookie), true, w) == Access::kGranted, c.passes) << c.cookie;
    if (!c.passes) {
      EXPECT_EQ(w.status, 401) << c.cookie;
    }
  }
}

Request From(const std::string& remote, std::map<std::string, std::string> headers) {
  Request r;
  r.method = "GET";
  r.path = "/help";
  r.remote_addr = remote;
  r.headers = std::move(headers);
  return r;
}

TEST(AccessTest, RemotePeersNeedThePassword) {
  AccessRules open;
  AccessRules guarded;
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
    const Access access = CheckAccess(*c.rules, From(c.remote, headers), false, w);
    EXPECT_EQ(access == Access::kGranted, c.status == 0);
    // Only a password sent and wrong counts as a failed login.
    EXPECT_EQ(access == Access::kWrongPassword, c.authorization == bad);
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
  AccessRules rules;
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
    EXPECT_EQ(CheckAccess(rules, From("127.0.0.1", {{"host", c.host}}), false, w) == Access::kGranted, c.allowed)
        << c.host;
  }
  Response w;
  // No Host header at all (HTTP/1.0).
  EXPECT_EQ(CheckAccess(rules, From("127.0.0.1", {}), false, w), Access::kGranted);
}

}  // namespace
}  // namespace qor::web
