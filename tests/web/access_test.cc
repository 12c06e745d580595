// The access token as the access check sees it, for a token that the
// environment may set to any text.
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

}  // namespace
}  // namespace qor::web
