// The built qor serving its configurator from an application folder of its
// own, and a small HTTP client that sends exactly what a test asks for.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.h"

namespace qor::testing {

// A configuration with language "en-US", no update check, the configurator
// on 127.0.0.1 at "@PORT@" and, when with_mailbox, one disabled mailbox
// "BANK" (so first execution is off and no transfer runs).
std::string ServerConfig(bool with_mailbox);

// Fills app_dir as an application folder (a link to the built qor, a copy
// of the source tree's root folder, config.json from config_json with
// "@PORT@" replaced by the port) and runs qor there with args, until it
// listens. env: "NAME=value" entries added to the environment.
class QorServer : public Peer {
 public:
  QorServer(const std::string& app_dir, const std::string& config_json,
            const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
  bool Running() { return child_.Running(); }
  // Waits until qor ends by itself; its exit status.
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
// "Host: 127.0.0.1:<port>" unless headers name a Host).
HttpReply Fetch(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                const std::string& body = "");

// The text of the page's <title> element, "" without one.
std::string TitleOf(const std::string& html);

}  // namespace qor::testing
