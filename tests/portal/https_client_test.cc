// The HTTPS client against the portal fixture.
#include "portal/https_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/portal_fixture.h"

namespace qor {
namespace {

using testing::PortalPeer;

using HttpsClientTest = testing::PortalTest;

// A portal that sends its reply a byte at a time, each byte well within the
// time a single read may wait, cannot keep the request past its deadline,
// headers included.
TEST_F(HttpsClientTest, DrippingReplyEndsAtTheDeadline) {
  PortalPeer& portal = StartPortal("127.12.4.1", "user", "pw");
  HttpsPostRequest request;
  request.host = "127.12.4.1";
  request.path = "/qor";
  request.user = "user";
  request.password = "pw";
  request.fields = {{"data", "<qor><op>ping</op></qor>"}};
  request.timeout = std::chrono::seconds(3);

  // At once, the same request is answered.
  Result<HttpsReply> reply = PostMultipart(request);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");

  // About 70 bytes at one every half second: past the deadline before the
  // headers have ended.
  portal.SetDrip(0.5);
  reply = PostMultipart(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.message(), "Post \"https://127.12.4.1/qor\": no complete reply within 3 seconds");
  EXPECT_EQ(portal.Requests().size(), 2u);
}

}  // namespace
}  // namespace qor
