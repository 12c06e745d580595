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

// Header lines that never end are cut at the header bound: the memory the
// request takes stays small, whatever the deadline would allow.
TEST_F(HttpsClientTest, EndlessHeadersAreCutAtTheBound) {
  PortalPeer& portal = StartPortal("127.12.4.2", "user", "pw");
  portal.SetEndlessHeaders(true);
  HttpsPostRequest request;
  request.host = "127.12.4.2";
  request.path = "/qor";
  request.fields = {{"data", "<qor><op>ping</op></qor>"}};
  request.timeout = std::chrono::seconds(60);
  testing::ResidentPeak peak;
  Result<HttpsReply> reply = PostMultipart(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.message(), "Post \"https://127.12.4.2/qor\": reply header too large: more than 65536 bytes");
  EXPECT_LT(peak.GrowthKiB(), 8 * 1024);
}

}  // namespace
}  // namespace qor
