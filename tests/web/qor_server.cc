/*
 * Sets up and runs a qor application folder for tests, and talks to its configurator over
 * loopback. QorServer links the built binary, copies the source root folder, and hands Launch a
 * callback that writes config.json for the port it is given and builds the env command line. Fetch
 * writes one HTTP/1.1 request with "Connection: close", reads until the server closes, then splits
 * it into status, lower-cased headers and body, undoing chunked encoding. ServerConfig gives a
 * template that holds "@PORT@", and TitleOf reads a page's title.
 */
#include "web/qor_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "support/test_support.h"

namespace qor::testing {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that itself contains what is
  // never replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Each chunk is a hex size line, then that many bytes and CRLF, so "5\r\nhello\r\n0\r\n\r\n" gives
// "hello". Decoding stops at the zero-size chunk or when no size line ends.
std::string Dechunk(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace

std::string ServerConfig(bool with_mailbox) {
  std::string config = "{\n  \"language\": \"en-US\",\n  \"http_config_address\": \"127.0.0.1\",\n"
                       "  \"http_config_port\": @PORT@,\n";
  if (with_mailbox) {
    config += "  \"mailboxes\": {\"BANK\": {\"address\": \"127.0.0.1\", \"port\": 22, \"user\": \"acme\", "
              "\"disabled\": true}},\n";
  }
  config += "  \"disable_autoupdate\": true,\n  \"managers\": 1,\n  \"transfer_agents\": 1\n}\n";
  return config;
}

QorServer::QorServer(const std::string& app_dir, const std::string& config_json,
                     const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string link = app_dir + "/qor";
  // Both the link and the root copy are made only when absent, so a second server in the same
  // folder reuses them.
  if (!Exists(link)) std::filesystem::create_symlink(QOR_BINARY, link);
  if (!Exists(app_dir + "/root")) {
    std::filesystem::copy(std::string(QOR_SOURCE_DIR) + "/root", app_dir + "/root",
                          std::filesystem::copy_options::recursive);
  }
  Launch(app_dir, "qor", [&](int port) {
    WriteFile(app_dir + "/config.json", Replace(config_json, "@PORT@", std::to_string(port)));
    // env(1) runs the link by its path, so argument zero names app_dir.
    std::vector<std::string> argv{"/usr/bin/env"};
    // The NAME=value entries come before the program path, so env sets them for qor rather than
    // running them.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(link);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  });
}

std::string HttpReply::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

HttpReply Fetch(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                const std::string& body) {
  HttpReply reply;
  LoopbackConnection conn(port);
  if (conn.fd() < 0) return reply;
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    // Host is matched without regard to case, so a test's "host" header stops the default one from
    // being added.
    has_host = has_host || Lower(name) == "host";
    request += name + ": " + value + "\r\n";
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // An empty body still gets "Content-Length: 0" for POST, PUT and PATCH.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n" + body;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(conn.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer before reading everything (a refused body)
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  while (true) {
    ssize_t n = recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  size_t head_end = raw.find("\r\n\r\n");
  // Without an HTTP status line or a complete header block, the reply keeps status 0.
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return reply;
  // The code sits at a fixed offset: in "HTTP/1.1 403 Forbidden", characters 9 to 11 are "403".
  reply.status = std::stoi(raw.substr(9, 3));
  size_t at = raw.find("\r\n") + 2;
  while (at < head_end) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // Only spaces after the colon are stripped; tabs and trailing spaces stay in the value.
    value.erase(0, value.find_first_not_of(' '));
    // The multimap keeps repeated headers such as several Set-Cookie lines.
    reply.headers.emplace(Lower(line.substr(0, colon)), value);
    at = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  if (Lower(reply.Header("Transfer-Encoding")) == "chunked") reply.body = Dechunk(reply.body);
  return reply;
}

std::string TitleOf(const std::string& html) {
  size_t start = html.find("<title>");
  if (start == std::string::npos) return "";
  // 7 is the length of "<title>", so start now points at the title text.
  start += 7;
  size_t end = html.find("</title>", start);
  std::string title = html.substr(start, end - start);
  // The layout appends the program's name to the page title.
  size_t suffix = title.rfind(" · qor");
  return suffix == std::string::npos ? title : title.substr(0, suffix);
}

}  // namespace qor::testing
