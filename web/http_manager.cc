// The only file that uses the HTTP library. The library parses requests
// and writes answers; the connections are this file's own:
//   - between requests a connection waits in the connection hub, one thread
//     that polls every waiting socket; it costs no worker while it waits. A
//     request goes to a worker only once its headers (and a small body) have
//     arrived, so slow or idle clients cannot use up the workers;
//   - the hub closes a connection whose request headers take longer than
//     kHeaderSeconds, and a kept-alive connection idle for kIdleSeconds;
//   - from the logoff on, the hub closes every waiting connection, requests
//     not yet begun are dropped unanswered, and each connection in a worker
//     is closed once its answer is out.
// One catch-all handler per method turns each request into a web::Request,
// runs the access checks and the route table, and sends the web::Response
// back.
#include "web/http_manager.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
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
#include "web/text.h"

namespace qor::web {

namespace {

constexpr int kDefaultPort = 9010;
constexpr time_t kReadTimeoutSeconds = 120;   // httpReadTimeout
constexpr time_t kWriteTimeoutSeconds = 120;  // httpWriteTimeout
constexpr size_t kMaxBody = 1 << 20;
// Each request gets a worker of its own, up to this many at once; a
// request that waits (a connection test waits for its job) never holds up
// the others.
constexpr size_t kMaxWorkers = 256;
constexpr size_t kInitialWorkers = 8;
// A request's headers must arrive within this time from the connection or
// from the request's first byte.
constexpr int kHeaderSeconds = 10;
// A kept-alive connection without a new request is closed after this time.
constexpr int kIdleSeconds = 5;
constexpr size_t kMaxRequestsPerConnection = 100;
// The request head may be this long; a longer one is answered 431.
constexpr size_t kMaxHeadBytes = 32 * 1024;
// A body announced with at most this length is awaited by the hub, so
// that a form sent slowly holds no worker either; longer or chunked
// bodies are read by the worker.
constexpr size_t kMaxEarlyBody = 16 * 1024;
// The name under which the library gets a request's Range header (see
// HideRange).
constexpr std::string_view kHiddenRange = "Qor-Range";

using Clock = std::chrono::steady_clock;

// A pool that starts another thread whenever every thread is busy, up to
// kMaxWorkers; shutdown runs the jobs queued and waits for them.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool() {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kInitialWorkers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() override { shutdown(); }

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
    // The hub has stopped: nothing adds jobs or threads any more.
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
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

// One client connection. The hub holds it while it waits for a request, a
// worker while a request is served; never both at once.
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
  std::string pending;   // read from the socket, not yet taken by the library
  size_t consumed = 0;   // bytes of pending taken by the request being served
  Clock::time_point deadline;
  bool request_started = false;  // a byte of the next request has arrived
  bool head_complete = false;    // its headers are in pending
  size_t served = 0;             // answers sent on it

  // Per request, set while it is served.
  bool routed = false;       // the handler ran (the library did not answer by itself)
  bool close_after = false;  // the connection ends with this answer
  bool silent = false;       // nothing more is written (the server stopped first)
};

// The connection whose request this worker thread serves.
thread_local Connection* current_connection = nullptr;

enum class Readiness { kWaitHead, kWaitBody, kReady, kTooLarge };

// The length of the body announced by head when the hub should wait for it;
// nullopt when the worker reads it (chunked, "100 Continue", longer than
// kMaxEarlyBody or not a plain length).
std::optional<size_t> EarlyBodyLength(std::string_view head) {
  size_t length = 0;
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    size_t start = at + 2;
    at = head.find("\r\n", start);
    std::string_view line = head.substr(start, at - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (EqualFold(name, "transfer-encoding") || EqualFold(name, "expect")) return std::nullopt;
    if (EqualFold(name, "content-length")) {
      std::string_view value = TrimUnicodeSpace(line.substr(colon + 1));
      if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      length = std::stoul(std::string(value));
      if (length > kMaxEarlyBody) return std::nullopt;
    }
  }
  return length;
}

Readiness CheckPending(const std::string& pending) {
  size_t end = pending.find("\r\n\r\n");
  if (end == std::string::npos) return pending.size() >= kMaxHeadBytes ? Readiness::kTooLarge : Readiness::kWaitHead;
  size_t head = end + 4;
  if (head > kMaxHeadBytes) return Readiness::kTooLarge;
  std::optional<size_t> body = EarlyBodyLength(std::string_view(pending).substr(0, head));
  return !body || pending.size() >= head + *body ? Readiness::kReady : Readiness::kWaitBody;
}

// The library answers a Range header that it cannot parse with a bare 416
// before any handler runs, and slices every successful answer by one that
// it can, form pages included. Ranges are the static files' business alone,
// so the library gets the header under another name; a header that a
// client sent under that name is dropped.
std::string HideRange(std::string_view head) {
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t eol = head.find("\r\n", at);
    size_t next = eol == std::string_view::npos ? head.size() : eol + 2;
    std::string_view line = head.substr(at, next - at);
    at = next;
    size_t colon = line.find(':');
    if (!first && colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      if (EqualFold(name, kHiddenRange)) continue;
      if (EqualFold(name, "range")) {
        out += kHiddenRange;
        out += line.substr(colon);
        continue;
      }
    }
    first = false;
    out += line;
  }
  return out;
}

// The library's view of one connection while a worker serves a request:
// reads take the bytes the hub already holds first, then the socket; each
// wait is bounded by the read or write time-out.
class RequestStream final : public httplib::Stream {
 public:
  explicit RequestStream(Connection& c) : c_(c) {}
  using httplib::Stream::write;

  bool is_readable() const override {
    return c_.consumed < c_.pending.size() || Wait(POLLIN, kReadTimeoutSeconds);
  }
  bool is_writable() const override { return !c_.silent && Wait(POLLOUT, kWriteTimeoutSeconds); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.consumed < c_.pending.size()) {
      size_t n = std::min(size, c_.pending.size() - c_.consumed);
      std::memcpy(ptr, c_.pending.data() + c_.consumed, n);
      c_.consumed += n;
      return static_cast<ssize_t>(n);
    }
    while (true) {
      if (!Wait(POLLIN, kReadTimeoutSeconds)) return -1;
      ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    while (!c_.silent) {
      if (!Wait(POLLOUT, kWriteTimeoutSeconds)) return -1;
      ssize_t n = ::send(c_.fd, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    return -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remote_ip;
    port = c_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  int socket() const override { return c_.fd; }

 private:
  bool Wait(short events, time_t seconds) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    pollfd p{c_.fd, events, 0};
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return false;
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc > 0) return true;  // readiness, or an error that the next call reports
      if (rc == 0 || errno != EINTR) return false;
    }
  }

  Connection& c_;
};

// The numeric address and port of a socket address.
void NumericAddress(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {}, service[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// The thread that holds the connections waiting for a request. It hands a
// connection to dispatch once a request has arrived in it, and closes it
// when the request is too slow, the connection idles too long, the peer
// goes away, or the server stops (stopping set).
//
// Lock order: mu_ is a leaf.
class ConnectionHub {
 public:
  using Dispatch = std::function<void(std::shared_ptr<Connection>)>;

  ConnectionHub(const std::atomic<bool>& stopping, Dispatch dispatch)
      : stopping_(stopping), dispatch_(std::move(dispatch)) {}
  ~ConnectionHub() {
    Stop();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  Status Start() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return PosixError("pipe", errno);
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
      return Status::Error(e.what());
    }
    return Status::OK();
  }

  // A connection the listener accepted: its request headers are due within
  // kHeaderSeconds.
  void Adopt(int fd) {
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      NumericAddress(address, length, c->remote_ip, c->remote_port);
    }
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      NumericAddress(address, length, c->local_ip, c->local_port);
    }
    c->request_started = true;
    c->deadline = Clock::now() + std::chrono::seconds(kHeaderSeconds);
    Give(std::move(c));
  }

  // A connection whose answer is out, kept alive for the next request
  // (of which it may hold the start already).
  void Return(std::shared_ptr<Connection> c) {
    c->request_started = !c->pending.empty();
    c->head_complete = false;
    c->deadline = Clock::now() + std::chrono::seconds(c->request_started ? kHeaderSeconds : kIdleSeconds);
    Give(std::move(c));
  }

  // Makes the hub look at stopping now.
  void Wake() {
    if (wake_[1] >= 0) {
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
    }
  }

  // Closes every waiting connection and ends the thread; connections given
  // afterwards are closed at once.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      incoming_.clear();
    }
    Wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Give(std::shared_ptr<Connection> c) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;  // dropping it closes it
      incoming_.push_back(std::move(c));
    }
    Wake();
  }

  enum class Outcome { kWait, kDispatch, kClose };

  // What to do with c after its pending bytes changed at now.
  Outcome Check(Connection& c, Clock::time_point now) {
    switch (CheckPending(c.pending)) {
      case Readiness::kReady:
        return Outcome::kDispatch;
      case Readiness::kTooLarge: {
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] ssize_t n = ::send(c.fd, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return Outcome::kClose;
      }
      case Readiness::kWaitBody:
        if (!c.head_complete) {
          c.head_complete = true;
          c.deadline = now + std::chrono::seconds(kReadTimeoutSeconds);
        }
        return Outcome::kWait;
      case Readiness::kWaitHead:
        return Outcome::kWait;
    }
    return Outcome::kWait;
  }

  // Reads what arrived on c.
  Outcome Receive(Connection& c, Clock::time_point now) {
    char buf[16 * 1024];
    size_t room = kMaxHeadBytes + kMaxEarlyBody - std::min(c.pending.size(), kMaxHeadBytes + kMaxEarlyBody - 1);
    ssize_t n = ::recv(c.fd, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
    if (n == 0) return Outcome::kClose;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Outcome::kWait : Outcome::kClose;
    if (!c.request_started) {
      c.request_started = true;
      c.deadline = now + std::chrono::seconds(kHeaderSeconds);
    }
    c.pending.append(buf, static_cast<size_t>(n));
    return Check(c, now);
  }

  void Run() {
    std::vector<std::shared_ptr<Connection>> waiting, kept;
    std::vector<pollfd> fds;
    while (true) {
      std::vector<std::shared_ptr<Connection>> fresh;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        fresh.swap(incoming_);
      }
      if (stopping_) waiting.clear();
      Clock::time_point now = Clock::now();
      for (std::shared_ptr<Connection>& c : fresh) {
        if (stopping_) continue;
        // A client may send its next request together with the last one.
        Outcome o = c->pending.empty() ? Outcome::kWait : Check(*c, now);
        if (o == Outcome::kDispatch) {
          dispatch_(std::move(c));
        } else if (o == Outcome::kWait) {
          waiting.push_back(std::move(c));
        }
      }

      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      Clock::time_point next = Clock::time_point::max();
      for (const auto& c : waiting) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60 * 1000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        // Nothing sensible is left to wait on; the sockets are looked at again
        // after a pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }

      now = Clock::now();
      for (size_t i = 0; i < waiting.size(); ++i) {
        std::shared_ptr<Connection>& c = waiting[i];
        Outcome o = fds[i + 1].revents != 0 ? Receive(*c, now) : Outcome::kWait;
        if (o == Outcome::kWait && now >= c->deadline) o = Outcome::kClose;
        if (o == Outcome::kDispatch) {
          dispatch_(std::move(c));
        } else if (o == Outcome::kWait) {
          kept.push_back(std::move(c));
        }
      }
      // What was neither dispatched nor kept is closed here and now.
      waiting.swap(kept);
      kept.clear();
    }
  }

  const std::atomic<bool>& stopping_;
  const Dispatch dispatch_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> incoming_;  // guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
};

// The configurator's server: the library's request handling on this file's
// connections.
class ConfiguratorServer final : public httplib::Server {
 public:
  ConfiguratorServer() : hub_(stopping_, [this](std::shared_ptr<Connection> c) { Dispatch(std::move(c)); }) {
    new_task_queue = [this] { return new Intake(*this); };
  }

  ~ConfiguratorServer() override {
    hub_.Stop();
    workers_.shutdown();
  }

  Status Start() { return hub_.Start(); }

  // True from the logoff on: no request begins any more.
  bool stopping() const { return stopping_; }

  // Stops listening at once and closes the waiting connections; requests in
  // progress end with their answer. Safe to call more than once.
  void BeginShutdown() {
    if (stopping_.exchange(true)) return;
    hub_.Wake();
    stop();
  }

 private:
  // The library's task queue: it is handed each accepted connection, which
  // goes to the hub at once; when listening ends it stops the hub and waits
  // for the requests in progress.
  class Intake : public httplib::TaskQueue {
   public:
    explicit Intake(ConfiguratorServer& server) : server_(server) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {
      server_.stopping_ = true;
      server_.hub_.Stop();
      server_.workers_.shutdown();
    }

   private:
    ConfiguratorServer& server_;
  };

  bool process_and_close_socket(socket_t sock) override {
    hub_.Adopt(sock);
    return true;
  }

  void Dispatch(std::shared_ptr<Connection> c) {
    workers_.enqueue([this, c = std::move(c)]() mutable { Serve(std::move(c)); });
  }

  // One request of c on this worker.
  void Serve(std::shared_ptr<Connection> c) {
    if (stopping_) return;  // not begun before the logoff: dropped unanswered
    size_t head = c->pending.find("\r\n\r\n") + 4;
    c->pending = HideRange(std::string_view(c->pending).substr(0, head)) + c->pending.substr(head);
    c->consumed = 0;
    c->routed = c->close_after = c->silent = false;

    RequestStream stream(*c);
    const bool last = c->served + 1 >= kMaxRequestsPerConnection;
    bool closed = false;
    current_connection = c.get();
    bool ok = process_request(stream, last, closed, nullptr);
    current_connection = nullptr;
    // A request that the library answered by itself (one it could not
    // parse) may have left bytes that are no request: the connection ends.
    if (!ok || closed || last || !c->routed || c->close_after || stopping_) return;
    c->pending.erase(0, c->consumed);
    c->consumed = 0;
    ++c->served;
    hub_.Return(std::move(c));
  }

  std::atomic<bool> stopping_{false};
  WorkerPool workers_;
  ConnectionHub hub_;
};

// The running server; guarded by server_mu so that a shutdown request never
// meets a server being destroyed.
std::mutex server_mu;
ConfiguratorServer* httpServer = nullptr;
bool shutdown_requested = false;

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

// The request as the pages see it, without its body: the form holds the
// query values until AddBody puts the body's in front of them.
Request FromLibrary(const httplib::Request& req) {
  Request request;
  request.method = req.method;
  request.path = req.path;
  request.remote_addr = req.remote_addr;
  size_t q = req.target.find('?');
  if (q != std::string::npos) request.raw_query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    std::string lower = AsciiLower(name);
    request.headers.emplace(lower == AsciiLower(kHiddenRange) ? "range" : lower, value);
  }
  for (auto& [name, value] : DecodeForm(request.raw_query)) request.form[name].push_back(std::move(value));
  return request;
}

// Puts the values of the body (body: the url-encoded text; fields: the
// fields of a multipart body) in front of the query values of the same
// name, so that they win.
void AddBody(Request& request, const std::string& content_type, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& fields) {
  std::map<std::string, std::vector<std::string>> form;
  if (AsciiLower(content_type).rfind("application/x-www-form-urlencoded", 0) == 0) {
    for (auto& [name, value] : DecodeForm(body)) form[name].push_back(std::move(value));
  }
  for (const auto& [name, value] : fields) form[name].push_back(value);
  for (auto& [name, values] : request.form) {
    std::vector<std::string>& into = form[name];
    into.insert(into.end(), values.begin(), values.end());
  }
  request.form = std::move(form);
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

// How a request delimits its body. Without Content-Length and
// Transfer-Encoding it has none.
struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kInvalid } kind = kNone;
  uint64_t length = 0;  // kLength
};

BodyFraming FramingOf(const httplib::Request& req) {
  BodyFraming f;
  if (req.has_header("Transfer-Encoding")) {
    // Any coding but chunked alone leaves the body's end unknown.
    f.kind = EqualFold(TrimUnicodeSpace(req.get_header_value("Transfer-Encoding")), "chunked") ? BodyFraming::kChunked
                                                                                        : BodyFraming::kInvalid;
    return f;
  }
  const size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) return f;
  const std::string header = req.get_header_value("Content-Length");
  std::string_view value = TrimUnicodeSpace(header);
  for (size_t i = 1; i < count; ++i) {
    if (TrimUnicodeSpace(req.get_header_value("Content-Length", i)) != value) f.kind = BodyFraming::kInvalid;
  }
  if (f.kind == BodyFraming::kInvalid) return f;
  if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) {
    f.kind = BodyFraming::kInvalid;
    return f;
  }
  f.length = std::stoull(std::string(value));
  f.kind = f.length == 0 ? BodyFraming::kNone : BodyFraming::kLength;
  return f;
}

// The static assets, which need no token.
bool IsAssetPath(const std::string& clean) {
  for (std::string_view prefix : {"/js/", "/css/", "/img/"}) {
    if (clean.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return clean == "/favicon.ico";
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

// Writes text to path for its owner's eyes only (mode 0600): written to a
// neighbour first and renamed over path, so that a reader never sees part
// of it.
Status WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path, errno);
  Status status = WriteAll(fd, text, "write " + path);
  if (status.ok() && ::fchmod(fd, 0600) != 0) status = PosixError("chmod " + path, errno);
  if (status.ok() && ::fsync(fd) != 0) status = PosixError("sync " + path, errno);
  if (::close(fd) != 0 && status.ok()) status = PosixError("close " + path, errno);
  if (status.ok() && ::rename(temp.c_str(), path.c_str()) != 0) status = PosixError("rename " + path, errno);
  if (!status.ok()) ::unlink(temp.c_str());
  return status;
}

}  // namespace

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
  httpServer->BeginShutdown();
}

void StartHTTPConfig(const std::string& address_setting, int64_t port_setting) {
  // The template functions and the template set, with the model records
  // that pages hand to it.
  RegisterModelRecords();
  if (Status s = LoadTemplates(Join(appPath, "root", "html")); !s.ok()) {
    logger.Printf(LanguageForID("UnableToReadTemplateDirectory"), s.message());
  }
  RouteTable();

  const std::string address = address_setting.empty() ? "localhost" : address_setting;
  const int port = ListenPort(port_setting);
  const std::string shown_address = address == "0.0.0.0" ? "localhost" : address;
  const std::string url_file = Join(appPath, kURLFileName);
  auto access = AccessRulesFromEnvironment(address);
  if (!access.ok()) {
    logger.LogErrorf("Unable to start HTTP manager. Error:%s ", access.message());
    return;
  }
  const AccessRules rules = std::move(access.value());

  auto server = std::make_unique<ConfiguratorServer>();
  if (Status s = server->Start(); !s.ok()) {
    logger.LogErrorf("Unable to start HTTP manager. Error:%s ", s.message());
    return;
  }
  auto listen_socket = std::make_shared<int>(-1);
  server->set_socket_options([listen_socket](int sock) {
    // Not SO_REUSEPORT: a second instance on the same port must fail.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listen_socket = sock;
  });
  server->set_read_timeout(kReadTimeoutSeconds);
  server->set_write_timeout(kWriteTimeoutSeconds);
  // What the Keep-Alive header announces; the hub enforces it.
  server->set_keep_alive_timeout(kIdleSeconds);
  server->set_keep_alive_max_count(kMaxRequestsPerConnection);
  server->set_payload_max_length(kMaxBody);
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    if (current_connection != nullptr) current_connection->close_after = true;
    res = httplib::Response();
    res.status = 500;
    res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    res.set_header("Connection", "close");
    AddSecurityHeaders(res);
  });
  // Every request goes through here. Bodies are read by this code, not by
  // the library, so that the library's own limits on form bodies do not
  // apply and the cap is the same for every kind of body; and only once the
  // request has passed the access checks.
  auto serve = [rules, server = server.get()](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader* reader) {
    Connection* const conn = current_connection;
    if (conn != nullptr) conn->routed = true;
    if (server->stopping()) {
      // Begun after the logoff: no page runs and nothing is answered.
      if (conn != nullptr) conn->silent = true;
      return;
    }
    Request request = FromLibrary(req);
    Response response;
    const BodyFraming framing = FramingOf(req);
    bool body_read = framing.kind == BodyFraming::kNone;
    if (CheckAccess(rules, request, !IsAssetPath(CleanRequestPath(request.path)), response)) {
      int failed = 0;
      if (framing.kind == BodyFraming::kInvalid) {
        failed = 400;
      } else if (framing.kind == BodyFraming::kLength && framing.length > kMaxBody) {
        failed = 413;
      } else if (framing.kind != BodyFraming::kNone && reader != nullptr) {
        std::string body;
        std::vector<std::pair<std::string, std::string>> fields;
        failed = ReadBody(req, res, *reader, body, fields);
        if (failed == 0) {
          AddBody(request, req.get_header_value("Content-Type"), body, fields);
          body_read = true;
        }
      }
      // A GET or DELETE that carries a body anyway: no page reads it, and
      // the connection ends after the answer.
      if (failed != 0) {
        response.status = failed;
        response.SetHeader("Content-Type", "text/plain; charset=utf-8");
        response.body = failed == 413 ? "413 Request Entity Too Large\n" : "400 Bad Request\n";
      } else {
        Route(request, response);
      }
    }
    // A body left unread would be taken for the next request.
    if (!body_read && conn != nullptr) conn->close_after = true;
    ToLibrary(response, res);
    if (conn != nullptr && conn->close_after) res.set_header("Connection", "close");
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

  {
    std::lock_guard lock(server_mu);
    httpServer = server.get();
    shutdown_requested = false;
  }

  logger.LogInfof("Starting HTTP manager on address: %s port: %d...", address, port);
  // The token stays out of the log files: the log names the file that holds
  // it, and standard output shows the whole address.
  logger.LogInfof("Open your browser at http://%s:%d with the access token in %s", shown_address, port, url_file);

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
      const std::string url = TokenURL(shown_address, port, rules.token);
      if (Status s = WriteOwnerOnlyFile(url_file, url + "\n"); !s.ok()) {
        logger.LogWarningf("Unable to write {%s}. Error: %s", url_file, s.message());
      }
      logger.Printf("Open your browser at %s", url);
      server->listen_after_bind();
      ::unlink(url_file.c_str());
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
