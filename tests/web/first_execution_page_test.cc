// The first-execution page's set-up against the portal fixture: how a
// refusal of the portal is said in the page's language.
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "support/peers.h"
#include "support/portal_fixture.h"
#include "web/editor_fixture.h"
#include "web/handlers.h"
#include "web/page_framework.h"

namespace qor::web {
namespace {

using FirstExecutionPageTest = testing::PortalTest;

TEST_F(FirstExecutionPageTest, PortalRefusalsInThePageLanguage) {
  ASSERT_TRUE(LoadTemplates(std::string(QOR_SOURCE_DIR) + "/root/html").ok());
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  testing::PortalPeer& portal = StartPortal("127.12.3.2", "user", "pw");
  NewMailbox("BANK", "127.12.3.2", "old", "oldpw");
  struct Case {
    const char* op;  // the request the portal refuses
    int status;
    const char* error;
  } cases[] = {
      {"listfolder", 401, "Setup failed. Error: the bank portal refused the user or the password"},
      {"listfolder", 500, "Setup failed. Error: the bank portal answered 500 Internal Server Error"},
      // The import of the new key is named, with the portal's words after it.
      {"importssh", 401,
       "Setup failed. Error: the public key could not be imported at the bank portal: "
       "the bank portal refused the user or the password"},
      {"importssh", 500,
       "Setup failed. Error: the public key could not be imported at the bank portal: "
       "the bank portal answered 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.status));
    const std::string body;
    portal.SetReply("listfolder", 200);
    portal.SetReply("importssh", 200, &body);
    portal.SetReply(c.op, c.status, &body);
    Response response;
    handlerFirstExecution(MakeRequest("POST", {{"user", "user"}, {"password", "pw"}}), response);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find(c.error), std::string::npos) << response.body;
    EXPECT_TRUE(appConfig.FirstExecution);
  }
}

}  // namespace
}  // namespace qor::web
