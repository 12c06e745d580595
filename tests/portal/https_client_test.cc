// The HTTPS client against the portal fixture.
#include "portal/https_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/portal_fixture.h"

namespace qor {
namespace {

using testing::PortalPeer;

// The client is told the portal's port: the portal takes one of the
// system's choice.
class HttpsClientTest : public testing::PortalTest {
 protected:
  HttpsClientTest() { fixed_port_ = false; }
};

// A request that the portal fixture answers "ok".
HttpsPostRequest Ping(const testing::PortalPeer& portal) {
  HttpsPostRequest request;
  request.host = portal.address();
  request.port = portal.port();
  request.path = "/qor";
  request.user = "user";
  request.password = "pw";
  request.fields = {{"data", "<qor><op>ping</op></qor>"}};
  return request;
}

// A portal that sends its reply a byte at a time, each byte well within the
// time a single read may wait, cannot keep the request past its deadline,
// headers included.
TEST_F(HttpsClientTest, DrippingReplyEndsAtTheDeadline) {
  PortalPeer& portal = StartPortal("127.12.4.1", "user", "pw");
  HttpsPostRequest request = Ping(portal);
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
  // The request ended then: the portal could send but a part of its reply.
  const auto [sent, length] = portal.DripProgress();
  EXPECT_LT(sent, length / 2);
}

// A head that never ends is cut at the header bound, wherever it goes on:
// the fields, interim replies, a chunk-size line. The memory the request
// takes stays small, whatever the deadline would allow.
TEST_F(HttpsClientTest, EndlessHeadersAreCutAtTheBound) {
  PortalPeer& portal = StartPortal("127.12.4.2", "user", "pw");
  HttpsPostRequest request = Ping(portal);
  request.timeout = std::chrono::seconds(60);
  // The first request sets the TLS library up, which takes memory of its
  // own.
  Result<HttpsReply> reply = PostMultipart(request);
  ASSERT_TRUE(reply.ok()) << reply.message();
  const std::string cut = "reply header too large: more than 65536 bytes";
  struct Case {
    const char* part;
    std::string error;
  } cases[] = {
      {"fields", cut},
      {"interim", cut},
      {"chunk_line", cut},
      // Trailer fields are refused at the first line.
      {"trailers", "unable to read the reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    portal.SetEndlessHead(c.part);
    testing::ResidentPeak peak;
    reply = PostMultipart(request);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.message(), "Post \"https://127.12.4.2/qor\": " + c.error);
    EXPECT_LT(peak.GrowthKiB(), 8 * 1024);
  }
}

// A compressed body is bounded as it is decompressed: a small reply that
// would unpack to more than the bound is refused, and its unpacked bytes
// never all take memory.
TEST_F(HttpsClientTest, CompressedReplyIsBoundedAfterDecompression) {
  PortalPeer& portal = StartPortal("127.12.4.3", "user", "pw");
  portal.SetContentEncoding("gzip");
  HttpsPostRequest request = Ping(portal);
  Result<HttpsReply> reply = PostMultipart(request);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply->body, "ok");

  const std::string big(64 << 20, 'x');  // some 64 KiB on the wire
  const long unpacked_kib = static_cast<long>(big.size() >> 10);
  portal.SetReply("ping", 200, &big);
  testing::ResidentPeak peak;
  reply = PostMultipart(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.message(), "Post \"https://127.12.4.3/qor\": reply too large: more than 4194304 bytes");
  EXPECT_LT(peak.GrowthKiB(), unpacked_kib / 2);
}

}  // namespace
}  // namespace qor
