// The built qor serving its configurator from an application folder of its
// own, and a small HTTP client that sends exactly what a test asks for.
//
// The configurator lets in only requests that carry its access token. The
// server below gives qor the known token kTestToken, and the client sends
// the cookie that carries it unless the test sends its own Cookie or
// Authorization header, so that tests of anything else need not think of it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.h"

namespace qor::testing {

// The access token that QorServer gives qor (QOR_CONFIGURATOR_TOKEN).
inline constexpr const char* kTestToken = "qor-test-token-5d1f0c9a";
// The Cookie header value that carries kTestToken: "qor_token=...".
std::string TokenCookie();

// A configuration with language "en-US", no update check, the configurator
// on 127.0.0.1 at "@PORT@" and, when with_mailbox, one disabled mailbox
// "BANK" (so first execution is off and no transfer runs).
std::string ServerConfig(bool with_mailbox);

// Fills app_dir as an application folder (a link to the built qor, a copy
// of the source tree's root folder, config.json from config_json with
// "@PORT@" replaced by the port) and runs qor there with args, until it
// listens. env: "NAME=value" entries added to the environment, after
// QOR_CONFIGURATOR_TOKEN=kTestToken (so an entry of the test replaces it;
// "QOR_CONFIGURATOR_TOKEN=" lets qor make a random one). wrapper: a command
// that runs qor (its arguments before qor's own), e.g. prlimit.
class QorServer : public Peer {
 public:
  QorServer(const std::string& app_dir, const std::string& config_json,
            const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
            const std::vector<std::string>& wrapper = {});
  bool Running() { return child_.Running(); }
  // Waits until qor ends by itself; its exit status (ChildProcess::Wait).
  int Wait() { return child_.Wait(); }
};

struct HttpReply {
  int status = 0;  // 0 when no answer could be read
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The first value of a header; "" when absent.
  std::string Header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a new connection to 127.0.0.1:port ("Connection: close";
// "Host: 127.0.0.1:<port>" unless headers name a Host; the token cookie
// unless headers name a Cookie or an Authorization header, where
// {"Cookie", ""} sends no Cookie header at all; Content-Length for a body
// and for POST, PUT and PATCH). Waits at most 30 s for the answer.
HttpReply Fetch(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                const std::string& body = "");

// Sends request exactly as given on a new connection to 127.0.0.1:port and
// reads the answer until the server closes the connection (at most 30 s).
HttpReply Exchange(int port, const std::string& request);

// What a request from another account than qor's gets: request is sent
// exactly as given from a child that runs as "nobody"; the whole answer as
// read, "" when none came (or there is no such account).
std::string ReplyAsNobody(int port, const std::string& request);

// A connection kept open across requests.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  bool connected() const { return conn_.fd() >= 0; }
  int fd() const { return conn_.fd(); }
  // Sends a request as Fetch does, but without "Connection: close", and
  // reads one answer (by its Content-Length or chunks). Status 0 when none
  // came: the server closed the connection, or 30 s passed.
  HttpReply Send(const std::string& method, const std::string& target, const HeaderList& headers = {},
                 const std::string& body = "");

 private:
  int port_;
  LoopbackConnection conn_;
  std::string buffer_;  // received and not yet parsed
};

// The text of the page's <title> element, "" without one.
std::string TitleOf(const std::string& html);

}  // namespace qor::testing
