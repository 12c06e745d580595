/*
 * Starts the built qor with its configurator on a loopback port and gives tests a small HTTP/1.1
 * client to talk to it. A request is built by BuildRequest, which adds Host, the token cookie and
 * Content-Length unless the test supplies its own. SendAll writes it, and ReadMore gathers the
 * answer, either until the server closes (ReadUntilClose) or for exactly one reply
 * (HttpConnection::Send). ParseHead and Dechunk then turn the raw bytes into an HttpReply. Every
 * client socket gets a 30 s receive timeout first, so a silent server ends a read with false
 * rather than a hang.
 */
#include "support/web/qor_server.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>

#include "support/test_support.h"

namespace qor::testing {

namespace {

// Header names are compared and stored lower-cased, so "Content-Length" and "content-length" find
// the same entry.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that itself contains what is not
  // replaced again. For example, "@PORT@" becomes "8080" once.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The body of a chunked answer that starts at body, and the number of bytes
// its chunks take; nullopt while the last chunk has not arrived.
std::optional<std::pair<std::string, size_t>> Dechunk(const std::string& body) {
  // Walks hex size lines. For "3\r\nabc\r\n0\r\n\r\n" the first size line ends at 1, n is 3, and 8
  // bytes must be present. Then "abc" is taken and the walk moves to offset 8, where n is 0. The
  // final CRLF is found at 11, giving ("abc", 13), which is the whole input.
  std::string out;
  size_t at = 0;
  while (true) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
    if (n == 0) {
      size_t end = body.find("\r\n", eol + 2);  // no trailers are sent
      if (end == std::string::npos) return std::nullopt;
      return std::make_pair(out, end + 2);
    }
    // A chunk counts only once its data and trailing CRLF have all arrived; a partial chunk makes
    // the caller read more and try again.
    if (body.size() < eol + 2 + n + 2) return std::nullopt;
    out += body.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
}

// Every wait of the client ends after 30 s, so that a test fails instead
// of hanging when the server never answers.
void BoundReads(int fd) {
  timeval limit{30, 0};
  // On timeout recv fails, so ReadMore returns false and the caller stops with what it has.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

bool SendAll(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL makes a write to a connection the server already closed return an error instead
    // of raising SIGPIPE in the test process.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;  // the server may answer before reading everything (a refused body)
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads more of fd onto buffer; false when nothing more comes.
bool ReadMore(int fd, std::string& buffer) {
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  // Zero is an orderly close by the server; a negative value is an error or the 30 s timeout.
  if (n <= 0) return false;
  buffer.append(buf, static_cast<size_t>(n));
  return true;
}

std::string BuildRequest(int port, const std::string& method, const std::string& target,
                         const HeaderList& headers, const std::string& body, bool close) {
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  // A Cookie header with an empty value is left out of the request but still counts as
  // credentials, so {"Cookie", ""} sends no cookie at all.
  bool has_host = false, has_credentials = false;
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    has_host = has_host || lower == "host";
    has_credentials = has_credentials || lower == "cookie" || lower == "authorization";
    if (lower == "cookie" && value.empty()) continue;
    request += name + ": " + value + "\r\n";
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!has_credentials) request += "Cookie: " + TokenCookie() + "\r\n";
  // A POST with an empty body still gets "Content-Length: 0", so the server never waits for a body
  // it cannot size.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) request += "Connection: close\r\n";
  return request + "\r\n" + body;
}

// The status line and headers of raw up to head_end into reply.
void ParseHead(const std::string& raw, size_t head_end, HttpReply& reply) {
  // The code reads the status from fixed offset 9 of a line like "HTTP/1.1 200 OK", giving 200;
  // callers check the "HTTP/1." prefix before calling.
  reply.status = std::stoi(raw.substr(9, 3));
  size_t at = raw.find("\r\n") + 2;
  while (at < head_end) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // The multimap keeps repeated headers such as several Set-Cookie lines; leading spaces of the
    // value are dropped, trailing ones kept.
    reply.headers.emplace(Lower(line.substr(0, colon)), value);
    at = eol + 2;
  }
}

HttpReply ReadUntilClose(int fd) {
  HttpReply reply;
  std::string raw;
  // Reads until the server closes or the timeout passes; the whole reply is parsed only
  // afterwards.
  while (ReadMore(fd, raw)) {
  }
  size_t head_end = raw.find("\r\n\r\n");
  // Without a status line and a blank line ending the head, the reply stays at status 0, which
  // tests read as no answer.
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return reply;
  ParseHead(raw, head_end, reply);
  reply.body = raw.substr(head_end + 4);
  if (Lower(reply.Header("Transfer-Encoding")) == "chunked") {
    auto body = Dechunk(reply.body);
    // A chunked body whose last chunk never came is reported as empty rather than partial.
    reply.body = body ? body->first : "";
  }
  return reply;
}

}  // namespace

std::string TokenCookie() { return std::string("qor_token=") + kTestToken; }

std::string ServerConfig(bool with_mailbox) {
  // "@PORT@" stays in the text so that QorServer can substitute the port once it is known.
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
                     const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::vector<std::string>& wrapper) {
  const std::string link = LinkQor(app_dir);
  if (link.empty()) {
    error_ = "no qor to run in " + app_dir;
    return;
  }
  // An existing root folder is kept, so a test can prepare its own before starting the server.
  if (!Exists(app_dir + "/root")) {
    std::filesystem::copy(std::string(QOR_SOURCE_DIR) + "/root", app_dir + "/root",
                          std::filesystem::copy_options::recursive);
  }
  // The lambda receives the port, rewrites config.json for it and returns the command line:
  // wrapper, env with the token first, then the test's entries, the link and qor's arguments.
  // Because env(1) applies its assignments in order, a test entry naming QOR_CONFIGURATOR_TOKEN
  // wins.
  Launch(app_dir, "qor", [&](int port) {
    WriteFile(app_dir + "/config.json", Replace(config_json, "@PORT@", std::to_string(port)));
    // env(1) runs the link by its path, so argument zero names app_dir.
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {"/usr/bin/env", std::string("QOR_CONFIGURATOR_TOKEN=") + kTestToken});
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(link);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  });
}

std::string HttpReply::Header(const std::string& name) const {
  // The name is lower-cased to match how ParseHead stores keys; an absent header yields "".
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

HttpReply Fetch(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                const std::string& body) {
  LoopbackConnection conn(port);
  if (conn.fd() < 0) return HttpReply();
  BoundReads(conn.fd());
  // The send result is ignored, so an answer the server gives before taking the whole body, such
  // as a refusal, is still read.
  SendAll(conn.fd(), BuildRequest(port, method, target, headers, body, true));
  // "Connection: close" makes the server end the connection after one reply, which is what
  // ReadUntilClose waits for.
  return ReadUntilClose(conn.fd());
}

HttpReply Exchange(int port, const std::string& request) {
  LoopbackConnection conn(port);
  if (conn.fd() < 0) return HttpReply();
  BoundReads(conn.fd());
  SendAll(conn.fd(), request);
  // The request is taken verbatim, so a reply the server keeps alive only ends at close or after
  // 30 s.
  return ReadUntilClose(conn.fd());
}

std::string ReplyAsNobody(int port, const std::string& request) {
  // The body runs in a forked child under another account; only the returned string crosses back.
  // value_or turns a missing account or a failed child into "".
  return OutputAsNobody([&] {
           std::string reply;
           LoopbackConnection conn(port);
           if (conn.fd() < 0) return reply;
           BoundReads(conn.fd());
           if (!SendAll(conn.fd(), request)) return reply;
           char buf[4096];
           ssize_t n;
           while ((n = read(conn.fd(), buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
           return reply;
         })
      .value_or("");
}

HttpConnection::HttpConnection(int port) : port_(port), conn_(port) {
  // The read bound is set only on a socket that opened; Send checks fd again before every request.
  if (conn_.fd() >= 0) BoundReads(conn_.fd());
}

HttpReply HttpConnection::Send(const std::string& method, const std::string& target, const HeaderList& headers,
                               const std::string& body) {
  HttpReply reply;
  // On any failure the empty reply (status 0) is returned, never a half-parsed got.
  if (conn_.fd() < 0 || !SendAll(conn_.fd(), BuildRequest(port_, method, target, headers, body, false))) {
    return reply;
  }
  size_t head_end;
  // buffer_ may already hold the start of this reply left over from the last call, so the head is
  // searched for before any read.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(conn_.fd(), buffer_)) return reply;
  }
  if (buffer_.rfind("HTTP/1.", 0) != 0) return reply;
  HttpReply got;
  ParseHead(buffer_, head_end, got);
  // The head is removed at once, so buffer_ then starts at the body, as Dechunk and the length
  // count expect.
  buffer_.erase(0, head_end + 4);
  if (Lower(got.Header("Transfer-Encoding")) == "chunked") {
    std::optional<std::pair<std::string, size_t>> body;
    while (!(body = Dechunk(buffer_))) {
      if (!ReadMore(conn_.fd(), buffer_)) return reply;
    }
    got.body = body->first;
    // Only this reply's bytes are erased; anything after them stays in buffer_ for the next Send.
    buffer_.erase(0, body->second);
  } else {
    // Without Content-Length the body is taken as empty; with "Content-Length: 5" and 3 bytes
    // buffered, the loop reads until 5 are there.
    size_t length = got.Header("Content-Length").empty() ? 0 : std::stoul(got.Header("Content-Length"));
    while (buffer_.size() < length) {
      if (!ReadMore(conn_.fd(), buffer_)) return reply;
    }
    got.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  }
  return got;
}

std::string TitleOf(const std::string& html) {
  size_t start = html.find("<title>");
  if (start == std::string::npos) return "";
  // 7 is the length of "<title>".
  start += 7;
  size_t end = html.find("</title>", start);
  std::string title = html.substr(start, end - start);
  // The layout appends the program's name to the page title.
  size_t suffix = title.rfind(" · qor");
  // rfind strips only the last occurrence of the suffix: "Mailboxes · qor" gives "Mailboxes", and
  // a title without it is returned whole.
  return suffix == std::string::npos ? title : title.substr(0, suffix);
}

}  // namespace qor::testing
