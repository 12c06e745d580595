// The only file that uses the HTTP library. One catch-all handler per
// method turns each request into a web::Request, runs the access checks and
// the route table, and sends the web::Response back.
#include "web/http_manager.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/helpers.h"
#include "core/config.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/mime_sniff.h"
#include "core/paths.h"
#include "web/access.h"
#include "web/handlers.h"
#include "web/records.h"
#include "web/static_files.h"
#include "web/template_funcs.h"
#include "web/text.h"

namespace qor::web {

std::unique_ptr<tmpl::TemplateSet> templates;

namespace {

constexpr int kDefaultPort = 9010;
constexpr time_t kReadTimeoutSeconds = 120;   // httpReadTimeout
constexpr time_t kWriteTimeoutSeconds = 120;  // httpWriteTimeout
constexpr size_t kMaxBody = 1 << 20;
// Each connection gets a worker of its own, up to this many at once; a
// request that waits (a connection test waits for its job) never holds up
// the others.
constexpr size_t kMaxWorkers = 256;
constexpr size_t kInitialWorkers = 8;

// The running server; guarded by server_mu so that a shutdown request never
// meets a server being destroyed.
std::mutex server_mu;
httplib::Server* httpServer = nullptr;
bool shutdown_requested = false;

// A pool that starts another thread whenever every thread is busy, up to
// kMaxWorkers; shutdown waits for the work in progress.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool() {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kInitialWorkers; ++i) threads_.emplace_back([this] { Work(); });
  }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The listener has stopped: nothing adds threads any more.
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
};

// The route table, exact paths and subtree prefixes.
struct RouteEntry {
  std::string path;
  bool subtree;
  Handler handler;
};

// The first-execution gate: while FirstExecution is set every gated route
// shows the first-execution page. Read anew for every request.
Handler handlerAccess(Handler handler) {
  return [handler = std::move(handler)](const Request& request, Response& response) {
    bool first_execution;
    {
      auto l = ReadRecords();
      first_execution = appConfig.FirstExecution;
    }
    if (first_execution) {
      handlerFirstExecution(request, response);
    } else {
      handler(request, response);
    }
  };
}

const std::vector<RouteEntry>& RouteTable() {
  static const std::vector<RouteEntry> table = {
      {"/js/", true, ServeAsset},
      {"/css/", true, ServeAsset},
      {"/img/", true, ServeAsset},
      {"/favicon.ico", false, ServeFavicon},
      {"/", true, handlerAccess(handlerIndex)},
      {"/logoff", false, handlerAccess(handlerLogoff)},
      {"/firstexecution", false, handlerAccess(handlerFirstExecution)},
      {"/index", false, handlerAccess(handlerIndex)},
      {"/help", false, handlerAccess(handlerHelp)},
      {"/about", false, handlerAccess(handlerAbout)},
      {"/transfers", false, handlerAccess(handlerTransfers)},
      {"/logs", false, handlerAccess(handlerLogs)},
      {"/send", false, handlerAccess(handlerSend)},
      {"/mailboxconfig", false, handlerAccess(handlerMailboxConfig)},
      {"/keys", false, handlerAccess(handlerKeys)},
      {"/mailboxconfigsendfolder", false, handlerAccess(handlerSendFolderConfig)},
      {"/mailboxconfigreceivefolder", false, handlerAccess(handlerReceiveFolderConfig)},
      {"/config", false, handlerAccess(handlerConfig)},
  };
  return table;
}

// The entry for path: an exact path, else the longest subtree prefix ("/"
// takes whatever nothing else takes).
const RouteEntry& FindRoute(const std::string& path) {
  const RouteEntry* best = nullptr;
  for (const RouteEntry& e : RouteTable()) {
    if (!e.subtree) {
      if (path == e.path) return e;
    } else if (path.compare(0, e.path.size(), e.path) == 0 && (!best || e.path.size() > best->path.size())) {
      best = &e;
    }
  }
  return *best;
}

void Redirect(const Request& request, Response& response, const std::string& path) {
  std::string location = EscapeURLPath(path);
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  response.status = 301;
  response.SetHeader("Location", location);
}

// The request as the pages see it; body is the request body as read (empty
// for multipart bodies, whose fields come in fields).
Request FromLibrary(const httplib::Request& req, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  request.remote_addr = req.remote_addr;
  size_t q = req.target.find('?');
  if (q != std::string::npos) request.raw_query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) request.headers.emplace(AsciiLower(name), value);

  // Body values first, so that they win over query values of the same name.
  if (AsciiLower(req.get_header_value("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
    for (auto& [name, value] : DecodeForm(body)) request.form[name].push_back(std::move(value));
  }
  for (const auto& [name, value] : fields) request.form[name].push_back(value);
  for (auto& [name, value] : DecodeForm(request.raw_query)) request.form[name].push_back(std::move(value));
  return request;
}

// Reads the body of a request through the library's reader, at most
// kMaxBody bytes: the url-encoded text into body, the fields of a multipart
// body (files left out) into fields. Returns the failure status (413 for a
// body over the limit), or 0.
int ReadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
             std::string& body, std::vector<std::pair<std::string, std::string>>& fields) {
  size_t total = 0;
  bool too_large = false;
  auto take = [&](std::string& into, const char* data, size_t n) {
    total += n;
    if (total > kMaxBody) {
      too_large = true;
      return false;
    }
    into.append(data, n);
    return true;
  };
  bool ok;
  if (req.is_multipart_form_data()) {
    std::string discarded;
    bool is_file = false;
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          is_file = !part.filename.empty();
          if (!is_file) fields.emplace_back(part.name, "");
          return true;
        },
        [&](const char* data, size_t n) {
          if (is_file) {
            discarded.clear();
            return take(discarded, data, n);
          }
          return take(fields.back().second, data, n);
        });
  } else {
    ok = reader([&](const char* data, size_t n) { return take(body, data, n); });
  }
  if (ok) return 0;
  return too_large || res.status == 413 ? 413 : 400;
}

void AddSecurityHeaders(httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                 "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
}

void ToLibrary(Response& response, httplib::Response& res) {
  res.status = response.status;
  std::string content_type;
  for (const auto& [name, value] : response.headers) {
    if (EqualFold(name, "Content-Type")) {
      content_type = value;
    } else {
      res.set_header(name, value);
    }
  }
  AddSecurityHeaders(res);

  if (response.stream) {
    if (content_type.empty()) content_type = "application/octet-stream";
    // The library calls the provider until the announced length is out; a
    // second call means the stream ended short, and the answer is broken off.
    auto called = std::make_shared<bool>(false);
    auto stream = std::move(response.stream);
    if (response.stream_length >= 0) {
      res.set_content_provider(static_cast<size_t>(response.stream_length), content_type,
                               [stream, called](size_t, size_t, httplib::DataSink& sink) {
                                 if (*called) return false;
                                 *called = true;
                                 return stream([&sink](std::string_view chunk) {
                                   return sink.write(chunk.data(), chunk.size());
                                 });
                               });
    } else {
      res.set_chunked_content_provider(content_type, [stream, called](size_t, httplib::DataSink& sink) {
        if (*called) return false;
        *called = true;
        bool ok = stream([&sink](std::string_view chunk) { return sink.write(chunk.data(), chunk.size()); });
        if (ok) sink.done();
        return ok;
      });
    }
    return;
  }
  if (response.body.empty()) {
    if (!content_type.empty()) res.set_header("Content-Type", content_type);
    return;
  }
  if (content_type.empty()) {
    content_type = SniffContentType(std::string_view(response.body).substr(0, kSniffLength));
  }
  res.set_content(std::move(response.body), content_type);
}

struct ListenAddress {
  std::string numeric;  // the address to bind, as a numeric text
  std::string error;    // why it cannot be bound; empty when it can
};

// Resolves host (preferring an IPv4 address, as "localhost" is usually
// meant) and tries a bind with the server's own socket options, so that a
// failure can be reported with its reason.
ListenAddress ProbeListen(const std::string& host, int port) {
  ListenAddress out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    out.error = Format("listen tcp: lookup %s: %s", host, gai_strerror(rc));
    return out;
  }
  const addrinfo* chosen = list;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  char numeric[NI_MAXHOST] = {};
  getnameinfo(chosen->ai_addr, chosen->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST);
  out.numeric = numeric;

  int fd = socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC, chosen->ai_protocol);
  if (fd < 0) {
    out.error = Format("listen tcp %s:%d: socket: %s", host, port, std::strerror(errno));
  } else {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) {
      out.error = Format("listen tcp %s:%d: bind: %s", host, port, std::strerror(errno));
    }
    close(fd);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace

Status LoadTemplates(const std::string& folder) {
  auto set = std::make_unique<tmpl::TemplateSet>("main", TemplateFunctions());
  if (Status s = set->ParseFolder(folder); !s.ok()) return s;
  templates = std::move(set);
  return Status::OK();
}

int ListenPort(int64_t port) { return port >= 1 && port <= 65534 ? static_cast<int>(port) : kDefaultPort; }

std::string CleanRequestPath(const std::string& path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? path : "/" + path;
  std::string clean = Clean(p);
  if (p.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Route(const Request& request, Response& response) {
  std::string clean = CleanRequestPath(request.path);
  if (clean != request.path) {
    Redirect(request, response, clean);
    return;
  }
  if (request.path == "/js" || request.path == "/css" || request.path == "/img") {
    Redirect(request, response, request.path + "/");
    return;
  }
  if (!CheckSameOrigin(request, response)) return;
  FindRoute(request.path).handler(request, response);
}

void ShutdownHTTPConfig() {
  std::lock_guard lock(server_mu);
  if (httpServer == nullptr) return;
  shutdown_requested = true;
  httpServer->stop();
}

void StartHTTPConfig(const std::string& address_setting, int64_t port_setting) {
  // Steps 1 and 2: the template functions and the template set, with the
  // model records that pages hand to it.
  RegisterModelRecords();
  if (Status s = LoadTemplates(Join(appPath, "root", "html")); !s.ok()) {
    logger.Printf(LanguageForID("UnableToReadTemplateDirectory"), s.message());
  }
  RouteTable();

  const std::string address = address_setting.empty() ? "localhost" : address_setting;
  const int port = ListenPort(port_setting);
  const AccessRules rules = AccessRulesFromEnvironment(address);

  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new WorkerPool(); };
  auto listen_socket = std::make_shared<int>(-1);
  server->set_socket_options([listen_socket](int sock) {
    // Not SO_REUSEPORT: a second instance on the same port must fail.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listen_socket = sock;
  });
  server->set_read_timeout(kReadTimeoutSeconds);
  server->set_write_timeout(kWriteTimeoutSeconds);
  server->set_payload_max_length(kMaxBody);
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res = httplib::Response();
    res.status = 500;
    res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    AddSecurityHeaders(res);
  });
  // Every request goes through here. Bodies are read by this code, not by
  // the library, so that the library's own limits on form bodies do not
  // apply and the cap is the same for every kind of body.
  auto serve = [rules](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    // Ranges are our own business (static files); the library must not
    // slice other answers.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    Response response;
    if (int failed = reader ? ReadBody(req, res, *reader, body, fields) : 0; failed != 0) {
      response.status = failed;
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.body = failed == 413 ? "413 Request Entity Too Large\n" : "400 Bad Request\n";
      response.SetHeader("Connection", "close");
    } else {
      Request request = FromLibrary(req, body, fields);
      if (CheckAccess(rules, request, response)) Route(request, response);
    }
    ToLibrary(response, res);
  };
  auto plain = [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); };
  auto with_body = [serve](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) { serve(req, res, &reader); };
  const std::string any = "[\\s\\S]*";
  server->Get(any, plain);
  server->Options(any, plain);
  server->Delete(any, plain);
  server->Post(any, with_body);
  server->Put(any, with_body);
  server->Patch(any, with_body);
  server->Delete(any, with_body);
  // The library answers a Range header that it cannot parse with a bare 416
  // before any handler runs; such a request is served here instead, where
  // only static files look at ranges.
  server->set_error_handler(httplib::Server::HandlerWithResponse([plain](const httplib::Request& req, httplib::Response& res) {
    if (res.status != 416 || !res.body.empty() || res.has_header("X-Content-Type-Options")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res = httplib::Response();
    plain(req, res);
    return httplib::Server::HandlerResponse::Handled;
  }));

  {
    std::lock_guard lock(server_mu);
    httpServer = server.get();
    shutdown_requested = false;
  }

  logger.LogInfof("Starting HTTP manager on address: %s port: %d...", address, port);
  logger.LogInfof("Open your browser at http://%s:%d", address == "0.0.0.0" ? "localhost" : address, port);

  std::string error;
  ListenAddress listen = ProbeListen(address, port);
  if (!listen.error.empty()) {
    error = listen.error;
  } else {
    if (!IsLoopbackAddress(listen.numeric)) {
      if (rules.password.empty()) {
        logger.LogWarningf("HTTP manager listens on {%s}: requests from other machines are refused; set %s "
                           "to allow them with a password",
                           address, kPasswordVariable);
      } else {
        logger.LogWarningf("HTTP manager listens on {%s}: other machines need the password of %s", address,
                           kPasswordVariable);
      }
    }
    if (!server->bind_to_port(listen.numeric, port)) {
      error = Format("listen tcp %s:%d: bind: %s", address, port, std::strerror(errno));
    } else {
      // The library listens with a queue of 5 pending connections, which a
      // browser's burst of asset requests can overflow (a refused connection
      // is retried only a second later); listening again sets a longer one.
      if (*listen_socket >= 0) ::listen(*listen_socket, SOMAXCONN);
      server->listen_after_bind();
    }
  }

  bool stopped_on_request;
  {
    std::lock_guard lock(server_mu);
    httpServer = nullptr;
    stopped_on_request = shutdown_requested;
  }
  if (error.empty() && !stopped_on_request) error = "the server stopped accepting connections";
  if (!error.empty()) logger.LogErrorf("Unable to start HTTP manager. Error:%s ", error);
}

}  // namespace qor::web
