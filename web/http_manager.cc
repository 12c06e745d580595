// The only file that uses the HTTP library (libmicrohttpd). The library
// reads requests and writes answers on a few threads that wait on epoll;
// this file decides what is read and who is served:
//   - a request is looked at once its headers are in: the peer account,
//     the access checks and the body's framing decide before any byte of
//     the body is read. A refused request is answered at once and its body
//     is never read; an accepted body is read up to kMaxBody bytes;
//   - the page handlers run on this file's worker threads while the
//     connection is suspended, so that a slow page (a connection test
//     waits for its job) never holds up the library's threads;
//   - a request must arrive whole within kRequestSeconds; an answer or a
//     connection that makes no progress for kIdleSeconds is cut; once half
//     the connection limit is open, each new connection cuts the oldest one
//     whose page is not running;
//   - from the logoff on, requests not yet begun are dropped unanswered and
//     the server stops once the answers in progress are out.
#include "web/http_manager.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "core/durable_file.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/helpers.h"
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

// A request body (a form) may be this long; a longer one is refused
// unread.
constexpr size_t kMaxBody = 16 * 1024;
// The memory the library may use for one connection: the request head and
// the buffers of its reads and writes. A longer head is refused.
constexpr size_t kConnectionMemory = 64 * 1024;
// The whole request, from the connection or the end of the previous
// answer to the last byte of its body, must arrive within this time.
constexpr int kRequestSeconds = 30;
// A connection without progress for this long is closed: an idle
// kept-alive one, or one whose reader takes nothing of the answer.
constexpr unsigned kIdleSeconds = 10;
// The library's threads; they never wait for a page.
constexpr unsigned kNetworkThreads = 2;
// The page workers: one per request served at once, started as needed.
constexpr size_t kMaxWorkers = 64;
// A streamed answer of at most this many bytes is produced whole before it
// is sent; a longer one goes through a Pipe.
constexpr int64_t kMaxBufferedStream = 1 << 20;
// What a Pipe holds at most, and how long its writer waits for room.
constexpr size_t kPipeBytes = 256 * 1024;
constexpr int kPipeStallSeconds = 30;
// Answers compressed: text of at least kMinCompressed bytes and at most
// kMaxCompressed. gzip at level 1 deflates some 100 to 300 MB/s, far below
// what loopback carries, so a larger answer arrives sooner uncompressed.
constexpr size_t kMinCompressed = 1024;
constexpr size_t kMaxCompressed = 256 * 1024;
// Wrong passwords: each answered no sooner than this after it arrived, and
// no two within it; at most kMaxDelayedFailures wait at once (further ones
// are closed unanswered).
constexpr auto kFailureDelay = std::chrono::seconds(1);
constexpr size_t kMaxDelayedFailures = 32;
// How long the stop waits for the answers in progress to go out.
constexpr auto kStopGrace = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// A pool that starts another thread whenever every thread is busy, up to
// kMaxWorkers; Shutdown runs the jobs queued and waits for them.
class WorkerPool {
 public:
  ~WorkerPool() { Shutdown(); }

  // False, and fn dropped, once the pool has shut down.
  bool Enqueue(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < kMaxWorkers) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Only the server's own threads add jobs, and they have stopped.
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

// A streamed answer on its way from a page's stream (a worker writes) to
// the library (which reads on its own thread when the socket takes more).
// The reader suspends its connection while the pipe is empty; the writer
// resumes it.
class Pipe {
 public:
  explicit Pipe(MHD_Connection* connection) : connection_(connection) {}

  // The writer's side: false when the answer was dropped (the client went
  // away or took nothing for kPipeStallSeconds).
  bool Write(std::string_view chunk) {
    std::unique_lock lock(mu_);
    while (!chunk.empty()) {
      if (!cv_.wait_for(lock, std::chrono::seconds(kPipeStallSeconds),
                        [this] { return closed_ || data_.size() < kPipeBytes; })) {
        closed_ = true;
      }
      if (closed_) break;
      size_t n = std::min(chunk.size(), kPipeBytes - data_.size());
      data_.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      WakeReader(lock);
    }
    return !closed_;
  }

  // The end of the stream: ok false breaks the answer off.
  void Finish(bool ok) {
    std::unique_lock lock(mu_);
    finished_ = true;
    failed_ = !ok;
    WakeReader(lock);
  }

  // The reader's side (the library's content reader).
  ssize_t Read(char* buf, size_t max) {
    std::lock_guard lock(mu_);
    if (data_.empty()) {
      if (finished_) return failed_ ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
      // Suspended under mu_, so that the writer's resume comes after it.
      reader_waiting_ = true;
      MHD_suspend_connection(connection_);
      return 0;
    }
    size_t n = std::min(max, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.erase(0, n);
    cv_.notify_all();
    return static_cast<ssize_t>(n);
  }

  // The library is done with the answer (sent, or the connection closed).
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Resumes the reader's connection if it waits; the library is called
  // without mu_ held.
  void WakeReader(std::unique_lock<std::mutex>& lock) {
    if (!reader_waiting_) return;
    reader_waiting_ = false;
    lock.unlock();
    MHD_resume_connection(connection_);
    lock.lock();
  }

  MHD_Connection* const connection_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;             // guarded by mu_
  bool reader_waiting_ = false;  // guarded by mu_
  bool finished_ = false;        // guarded by mu_
  bool failed_ = false;          // guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

// One client connection, from its accept to its close (the library's
// socket context).
struct Peer {
  int fd = -1;
  sockaddr_storage remote{}, local{};
  std::string remote_ip;
  // The account of the other end of a loopback connection, looked up at
  // its first request.
  bool account_known = false;
  std::optional<uid_t> account;
  // The request target as sent, of the request being read.
  std::string target;

  // Guarded by the server's registry mutex.
  Clock::time_point since;  // the wait for the current request began
  // The current request arrived whole: it has no deadline any more.
  bool arrived = false;
  // Its page runs, or its answer is held back: the connection is
  // suspended and never cut.
  bool held = false;
  bool cut = false;         // shut down by this file; the library closes it
};

// One request, from its headers to the end of its answer (the library's
// request context).
struct Exchange {
  enum class Phase { kBody, kServing, kAnswered };
  Phase phase = Phase::kBody;
  Request request;
  std::string body;        // the body as read so far
  bool oversized = false;  // the body went past kMaxBody
  // The answer to queue once the connection is resumed; null drops the
  // request unanswered.
  MHD_Response* answer = nullptr;
  unsigned status = 0;
  bool queued = false;   // an answer is counted in answers_out_ (guarded by its mutex)
  bool close = false;    // the connection ends with the answer (a body is left unread)
  bool delayed = false;  // a wrong password's answer, held back
  ~Exchange() {
    if (answer != nullptr) MHD_destroy_response(answer);
  }
};

// The static assets, which need no token.
bool IsAssetPath(const std::string& clean) {
  for (std::string_view prefix : {"/js/", "/css/", "/img/"}) {
    if (clean.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return clean == "/favicon.ico";
}

void AddSecurityHeaders(MHD_Response* r) {
  MHD_add_response_header(r, "X-Frame-Options", "DENY");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                          "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
}

// True when the client takes gzip (a "gzip" coding without q=0).
bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    size_t semi = item.find(';');
    if (!EqualFold(TrimUnicodeSpace(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = TrimUnicodeSpace(item.substr(semi + 1));
    if (param.size() < 2 || !EqualFold(param.substr(0, 2), "q=")) return true;
    return param.substr(2).find_first_of("123456789") != std::string_view::npos;
  }
  return false;
}

bool CompressibleType(std::string_view type) {
  std::string t = AsciiLower(type);
  return t.rfind("text/", 0) == 0 || t.find("javascript") != std::string::npos ||
         t.find("json") != std::string::npos || t.find("xml") != std::string::npos;
}

// body as a gzip member at a fast level; nullopt when zlib fails.
std::optional<std::string> Gzip(std::string_view body) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// The path of a request target as sent: the part before "?", without the
// scheme and host of an absolute URL, "%XX" decoded.
std::string TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      target.remove_prefix(scheme.size());
      size_t slash = target.find('/');
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 && hex(target[i + 2]) >= 0) {
      out += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

void NumericAddress(const sockaddr* address, socklen_t length, std::string& ip) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
}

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

// The plain answers of this file.
Response PlainAnswer(int status, const std::string& text) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = text + "\n";
  return r;
}

// The configurator's server. Lock order: mu_ and a Pipe's lock are never
// held together. The library's calls that may wait for its own locks
// (suspend, resume, queue, stop) are made without mu_ held.
class ConfiguratorServer {
 public:
  explicit ConfiguratorServer(AccessRules rules) : rules_(std::move(rules)) {}
  ~ConfiguratorServer() { Stop(); }

  // Listens on listen_fd (bound; the server owns it from now on) and
  // serves with at most connection_limit connections.
  Status Start(int listen_fd, bool ipv6, unsigned connection_limit) {
    if (::listen(listen_fd, SOMAXCONN) != 0) {
      Status s = PosixError("listen", errno);
      ::close(listen_fd);
      return s;
    }
    evict_above_ = connection_limit / 2;
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (ipv6) flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &ConfiguratorServer::OnRequest, this,  //
        MHD_OPTION_LISTEN_SOCKET, listen_fd,                               //
        MHD_OPTION_THREAD_POOL_SIZE, kNetworkThreads,                      //
        MHD_OPTION_CONNECTION_LIMIT, connection_limit,                     //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,             //
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,                       //
        MHD_OPTION_NOTIFY_CONNECTION, &ConfiguratorServer::OnConnection, this,
        MHD_OPTION_URI_LOG_CALLBACK, &ConfiguratorServer::OnTarget, this,
        MHD_OPTION_NOTIFY_COMPLETED, &ConfiguratorServer::OnCompleted, this,  //
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
      ::close(listen_fd);
      return Status::Error("the HTTP library could not start");
    }
    try {
      janitor_ = std::thread([this] { Janitor(); });
    } catch (const std::system_error& e) {
      MHD_stop_daemon(daemon_);
      daemon_ = nullptr;
      return Status::Error(e.what());
    }
    return Status::OK();
  }

  // Asks the server to stop; WaitForStop then returns. Safe from any
  // thread, more than once.
  void RequestStop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  void WaitForStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_.load(); });
  }

  // Stops listening, lets the requests in progress end with their answer
  // (for at most kStopGrace once the pages are done) and closes every
  // connection.
  void Stop() {
    if (daemon_ == nullptr) return;
    RequestStop();
    if (int fd = MHD_quiesce_daemon(daemon_); fd >= 0) ::close(fd);
    {
      std::lock_guard lock(mu_);
      janitor_stop_ = true;
      cv_.notify_all();
    }
    // Wrong passwords still waiting are dropped: their connections resume
    // and the access handler ends them.
    if (janitor_.joinable()) janitor_.join();
    workers_.Shutdown();
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kStopGrace, [this] { return answers_out_ == 0; });
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

 private:
  // ---- library callbacks ----

  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<ConfiguratorServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* peer = new Peer;
      if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        peer->fd = info->connect_fd;
      }
      if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        const sockaddr* a = info->client_addr;
        socklen_t length = a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memcpy(&peer->remote, a, length);
        NumericAddress(a, length, peer->remote_ip);
      }
      socklen_t length = sizeof peer->local;
      if (peer->fd >= 0) getsockname(peer->fd, reinterpret_cast<sockaddr*>(&peer->local), &length);
      *socket_context = peer;
      self->Admit(peer);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* peer = static_cast<Peer*>(*socket_context);
      if (peer == nullptr) return;
      {
        std::lock_guard lock(self->mu_);
        self->peers_.remove(peer);
      }
      delete peer;
      *socket_context = nullptr;
    }
  }

  static void* OnTarget(void*, const char* uri, MHD_Connection* connection) {
    if (Peer* peer = PeerOf(connection)) peer->target = uri;
    return nullptr;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* self = static_cast<ConfiguratorServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    *context = nullptr;
    {
      std::lock_guard lock(self->mu_);
      if (exchange != nullptr && exchange->queued) {
        --self->answers_out_;
        self->cv_.notify_all();
      }
      if (Peer* peer = PeerOf(connection)) {
        peer->arrived = peer->held = false;
        peer->since = Clock::now();
      }
    }
    delete exchange;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                              const char* upload_data, size_t* upload_data_size, void** context) {
    auto* self = static_cast<ConfiguratorServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) {
      if (self->stopping_) return MHD_NO;  // begun after the logoff: dropped unanswered
      exchange = new Exchange;
      *context = exchange;
      return self->Begin(connection, method, *exchange);
    }
    switch (exchange->phase) {
      case Exchange::Phase::kBody:
        if (*upload_data_size > 0) {
          self->TakeBody(*exchange, std::string_view(upload_data, *upload_data_size));
          *upload_data_size = 0;
          if (exchange->oversized) {
            // The rest of the body is never read: the answer goes out and
            // the connection ends.
            return self->Answer(connection, *exchange, PlainAnswer(413, "413 Request Entity Too Large"), true);
          }
          return MHD_YES;
        }
        self->Serve(connection, *exchange);
        return MHD_YES;
      case Exchange::Phase::kServing:
        // Resumed: the answer is ready, or the request is dropped (a wrong
        // password still waiting when the server stops is not answered).
        if (exchange->answer == nullptr || (exchange->delayed && self->stopping_)) return MHD_NO;
        return self->QueueAnswer(connection, *exchange);
      case Exchange::Phase::kAnswered:
        // Answered before its body: none of it is read.
        if (*upload_data_size > 0) return MHD_NO;
        break;
    }
    return MHD_YES;
  }

  static Peer* PeerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Peer*>(info->socket_context);
  }

  static ssize_t ReadPipe(void* cls, uint64_t, char* buf, size_t max) {
    return static_cast<std::shared_ptr<Pipe>*>(cls)->get()->Read(buf, max);
  }
  static void ClosePipe(void* cls) {
    auto* pipe = static_cast<std::shared_ptr<Pipe>*>(cls);
    (*pipe)->Close();
    delete pipe;
  }
  static ssize_t NoBody(void*, uint64_t, char*, size_t) { return MHD_CONTENT_READER_END_WITH_ERROR; }

  // ---- connections ----

  // A new connection: once more than evict_above_ are open, the oldest one
  // whose page does not run is cut, so that connections that send nothing
  // or read nothing cannot keep others out.
  void Admit(Peer* peer) {
    std::lock_guard lock(mu_);
    peer->since = Clock::now();
    peers_.push_back(peer);
    if (peers_.size() <= evict_above_) return;
    Peer* oldest = nullptr;
    for (Peer* p : peers_) {
      if (!p->held && !p->cut && p != peer && (oldest == nullptr || p->since < oldest->since)) oldest = p;
    }
    if (oldest != nullptr) Cut(*oldest);
  }

  // Ends p's connection: the library sees the socket shut down and closes
  // it. Called with mu_ held, so that p (and its socket) is still open.
  static void Cut(Peer& p) {
    p.cut = true;
    if (p.fd >= 0) ::shutdown(p.fd, SHUT_RDWR);
  }

  // Cuts the connections whose request has not arrived whole in time and
  // answers the wrong passwords that are due.
  void Janitor() {
    std::unique_lock lock(mu_);
    while (!janitor_stop_) {
      Clock::time_point now = Clock::now();
      for (Peer* p : peers_) {
        if (!p->arrived && !p->held && !p->cut && now - p->since > std::chrono::seconds(kRequestSeconds)) Cut(*p);
      }
      std::vector<MHD_Connection*> due;
      while (!delayed_.empty() && delayed_.front().first <= now) {
        due.push_back(delayed_.front().second);
        delayed_.pop_front();
      }
      if (!due.empty()) {
        lock.unlock();
        for (MHD_Connection* c : due) MHD_resume_connection(c);
        lock.lock();
        continue;
      }
      Clock::time_point next = now + std::chrono::seconds(1);
      if (!delayed_.empty()) next = std::min(next, delayed_.front().first);
      cv_.wait_until(lock, next);
    }
    // Stopping: the wrong passwords still waiting are dropped unanswered.
    std::deque<std::pair<Clock::time_point, MHD_Connection*>> left;
    left.swap(delayed_);
    lock.unlock();
    for (auto& [when, c] : left) MHD_resume_connection(c);
  }

  // ---- requests ----

  // The request's headers are in: who asks, may they, and will its body
  // be read.
  MHD_Result Begin(MHD_Connection* connection, const char* method, Exchange& exchange) {
    Peer* peer = PeerOf(connection);
    if (peer == nullptr) return MHD_NO;
    Request& request = exchange.request;
    request.method = method;
    request.path = TargetPath(peer->target);
    if (size_t q = peer->target.find('?'); q != std::string::npos) request.raw_query = peer->target.substr(q + 1);
    request.remote_addr = peer->remote_ip;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
          static_cast<Request*>(cls)->headers.emplace(AsciiLower(key), value == nullptr ? "" : value);
          return MHD_YES;
        },
        &request);
    for (auto& [name, value] : DecodeForm(request.raw_query)) request.form[name].push_back(std::move(value));

    Response refusal;
    if (IsLoopbackAddress(request.remote_addr)) {
      if (!peer->account_known) {
        peer->account_known = true;
        auto account = LoopbackPeerAccount(peer->remote, peer->local);
        if (account.ok()) peer->account = account.value();
      }
      if (!CheckPeerAccount(rules_, peer->account, refusal)) return Answer(connection, exchange, std::move(refusal));
    }
    const bool has_body = request.headers.count("content-length") || request.headers.count("transfer-encoding");
    switch (CheckAccess(rules_, request, !IsAssetPath(CleanRequestPath(request.path)), refusal)) {
      case Access::kGranted:
        break;
      case Access::kRefused:
        return Answer(connection, exchange, std::move(refusal));
      case Access::kWrongPassword:
        return DelayFailure(connection, exchange, std::move(refusal));
    }
    if (has_body) {
      const std::string length = request.Header("Content-Length");
      if (!request.Header("Content-Encoding").empty() && !EqualFold(request.Header("Content-Encoding"), "identity")) {
        return Answer(connection, exchange, PlainAnswer(415, "415 Unsupported Media Type: encoded bodies are not read"));
      }
      if (!length.empty() && length.find_first_not_of("0123456789") != std::string::npos) {
        return Answer(connection, exchange, PlainAnswer(400, "400 Bad Request"), true);
      }
      if (!length.empty() && (length.size() > 9 || std::stoul(length) > kMaxBody)) {
        return Answer(connection, exchange, PlainAnswer(413, "413 Request Entity Too Large"));
      }
      // Only forms carry a body; any other request is served without
      // reading it, and the connection then ends.
      if (request.method != "POST" && request.method != "PUT" && request.method != "PATCH" && length != "0") {
        exchange.close = true;
        Serve(connection, exchange);
        return MHD_YES;
      }
    }
    exchange.phase = Exchange::Phase::kBody;
    return MHD_YES;
  }

  void TakeBody(Exchange& exchange, std::string_view data) {
    if (exchange.body.size() + data.size() > kMaxBody) {
      exchange.oversized = true;
      return;
    }
    exchange.body.append(data);
  }

  // The whole request is in: its page runs on a worker while the
  // connection waits, suspended.
  void Serve(MHD_Connection* connection, Exchange& exchange) {
    exchange.phase = Exchange::Phase::kServing;
    MarkArrived(connection, true);
    AddBody(connection, exchange);
    MHD_suspend_connection(connection);
    const bool head = exchange.request.method == "HEAD";
    const bool gzip = AcceptsGzip(exchange.request.Header("Accept-Encoding"));
    const bool queued = workers_.Enqueue([this, connection, &exchange, head, gzip] {
      // Not begun before the logoff: dropped unanswered.
      if (!stopping_) {
        Response response;
        Route(exchange.request, response);
        std::shared_ptr<Pipe> pipe;
        std::function<bool(const tmpl::Sink&)> stream;
        exchange.answer = Build(connection, response, head, gzip, exchange.status, pipe, stream);
        // Counted before the connection resumes: a stop that comes now
        // waits for this answer (the logoff's own page among them).
        if (exchange.answer != nullptr) CountAnswer(exchange);
        if (pipe) {
          // The exchange may end as soon as the connection resumes; the
          // stream keeps only what it needs.
          MHD_resume_connection(connection);
          bool ok = stream([&pipe](std::string_view chunk) { return pipe->Write(chunk); });
          pipe->Finish(ok);
          return;
        }
      }
      MHD_resume_connection(connection);
    });
    // The server stopped in the meantime: the request is dropped.
    if (!queued) MHD_resume_connection(connection);
  }

  // A refusal that carried a wrong password: logged, and answered no
  // sooner than kFailureDelay from now and from the previous one.
  MHD_Result DelayFailure(MHD_Connection* connection, Exchange& exchange, Response refusal) {
    logger.LogWarningf("Configurator password refused for a request from %s", exchange.request.remote_addr);
    Clock::time_point due;
    {
      std::lock_guard lock(mu_);
      if (delayed_.size() + delaying_ >= kMaxDelayedFailures) return MHD_NO;
      ++delaying_;
      due = std::max(Clock::now(), last_failure_) + kFailureDelay;
      last_failure_ = due;
    }
    std::shared_ptr<Pipe> pipe;
    std::function<bool(const tmpl::Sink&)> stream;
    exchange.phase = Exchange::Phase::kServing;
    exchange.delayed = true;
    exchange.answer = Build(connection, refusal, false, false, exchange.status, pipe, stream);
    MarkArrived(connection, true);
    // Suspended before the janitor can see it, which resumes it when due.
    MHD_suspend_connection(connection);
    std::unique_lock lock(mu_);
    --delaying_;
    if (janitor_stop_) {
      // Nobody would resume it: the server stops, and the request is dropped.
      lock.unlock();
      MHD_resume_connection(connection);
      return MHD_YES;
    }
    delayed_.emplace_back(due, connection);
    cv_.notify_all();
    return MHD_YES;
  }

  // Answers at once (before any of the body is read); close ends the
  // connection after the answer.
  MHD_Result Answer(MHD_Connection* connection, Exchange& exchange, Response response, bool close = false) {
    std::shared_ptr<Pipe> pipe;
    std::function<bool(const tmpl::Sink&)> stream;
    if (response.stream && (response.stream_length < 0 || response.stream_length > kMaxBufferedStream)) {
      // Only the workers stream through a pipe; the answers that come here
      // are refusals, plain texts.
      response = PlainAnswer(500, "500 Internal Server Error");
    }
    exchange.answer = Build(connection, response, exchange.request.method == "HEAD", false, exchange.status, pipe,
                            stream);
    if (exchange.answer == nullptr) return MHD_NO;
    if (close) MHD_add_response_header(exchange.answer, MHD_HTTP_HEADER_CONNECTION, "close");
    return QueueAnswer(connection, exchange);
  }

  // The request arrived whole (held: its connection is suspended).
  void MarkArrived(MHD_Connection* connection, bool held) {
    std::lock_guard lock(mu_);
    if (Peer* peer = PeerOf(connection)) {
      peer->arrived = true;
      peer->held = held;
    }
  }

  MHD_Result QueueAnswer(MHD_Connection* connection, Exchange& exchange) {
    exchange.phase = Exchange::Phase::kAnswered;
    MarkArrived(connection, false);
    if (stopping_ || exchange.close) MHD_add_response_header(exchange.answer, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, exchange.status, exchange.answer);
    MHD_destroy_response(exchange.answer);
    exchange.answer = nullptr;
    if (queued == MHD_YES) CountAnswer(exchange);
    return queued;
  }

  // From now on Stop waits for exchange's answer, until the library says
  // the request is complete.
  void CountAnswer(Exchange& exchange) {
    std::lock_guard lock(mu_);
    if (exchange.queued) return;
    exchange.queued = true;
    ++answers_out_;
  }

  // The library's answer for response. A stream of unknown or large length
  // comes back in stream with pipe set, for the caller to run; a smaller
  // one is run here. Null when the stream failed before anything was sent.
  MHD_Response* Build(MHD_Connection* connection, Response& response, bool head, bool gzip, unsigned& status,
                      std::shared_ptr<Pipe>& pipe, std::function<bool(const tmpl::Sink&)>& stream) {
    status = static_cast<unsigned>(response.status);
    std::string content_type = response.Header("Content-Type");
    MHD_Response* r = nullptr;
    bool compressed = false;
    if (response.stream) {
      if (content_type.empty()) content_type = "application/octet-stream";
      if (head) {
        r = MHD_create_response_from_callback(
            response.stream_length >= 0 ? static_cast<uint64_t>(response.stream_length) : MHD_SIZE_UNKNOWN, 4096,
            &ConfiguratorServer::NoBody, nullptr, nullptr);
      } else if (response.stream_length >= 0 && response.stream_length <= kMaxBufferedStream) {
        std::string body;
        bool ok = response.stream([&body](std::string_view chunk) {
          body.append(chunk);
          return true;
        });
        if (!ok || body.size() != static_cast<size_t>(response.stream_length)) return nullptr;
        response.body = std::move(body);
        response.stream = nullptr;
      } else {
        pipe = std::make_shared<Pipe>(connection);
        stream = std::move(response.stream);
        r = MHD_create_response_from_callback(
            response.stream_length >= 0 ? static_cast<uint64_t>(response.stream_length) : MHD_SIZE_UNKNOWN,
            64 * 1024, &ConfiguratorServer::ReadPipe, new std::shared_ptr<Pipe>(pipe), &ConfiguratorServer::ClosePipe);
      }
    }
    if (r == nullptr) {
      if (content_type.empty() && !response.body.empty()) {
        content_type = SniffContentType(std::string_view(response.body).substr(0, kSniffLength));
      }
      if (gzip && response.status == 200 && response.body.size() >= kMinCompressed &&
          response.body.size() <= kMaxCompressed && CompressibleType(content_type) &&
          response.Header("Content-Encoding").empty() && response.Header("Content-Range").empty()) {
        if (auto packed = Gzip(response.body)) {
          response.body = std::move(*packed);
          compressed = true;
        }
      }
      r = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (r == nullptr) return nullptr;
    for (const auto& [name, value] : response.headers) {
      // The library frames the answer itself.
      if (EqualFold(name, "Content-Type") || EqualFold(name, "Content-Length") ||
          EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection") || EqualFold(name, "Date")) {
        continue;
      }
      MHD_add_response_header(r, name.c_str(), value.c_str());
    }
    if (!content_type.empty()) MHD_add_response_header(r, "Content-Type", content_type.c_str());
    if (compressed) {
      MHD_add_response_header(r, "Content-Encoding", "gzip");
      MHD_add_response_header(r, "Vary", "Accept-Encoding");
    }
    AddSecurityHeaders(r);
    return r;
  }

  // Puts the values of the body in front of the query values of the same
  // name, so that they win: a url-encoded body, or the fields of a
  // multipart one (files left out).
  void AddBody(MHD_Connection* connection, Exchange& exchange) {
    Request& request = exchange.request;
    const std::string type = AsciiLower(request.Header("Content-Type"));
    std::vector<std::pair<std::string, std::string>> fields;
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
      fields = DecodeForm(exchange.body);
    } else if (type.rfind("multipart/form-data", 0) == 0 && !exchange.body.empty()) {
      MHD_PostProcessor* pp = MHD_create_post_processor(
          connection, 1024,
          [](void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
             const char* data, uint64_t off, size_t size) {
            auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
            if (filename != nullptr) return MHD_YES;
            if (off == 0 || out->empty() || out->back().first != key) out->emplace_back(key, "");
            out->back().second.append(data, size);
            return MHD_YES;
          },
          &fields);
      if (pp != nullptr) {
        MHD_post_process(pp, exchange.body.data(), exchange.body.size());
        MHD_destroy_post_processor(pp);
      }
    }
    if (fields.empty()) return;
    std::map<std::string, std::vector<std::string>> form;
    for (auto& [name, value] : fields) form[name].push_back(std::move(value));
    for (auto& [name, values] : request.form) {
      std::vector<std::string>& into = form[name];
      into.insert(into.end(), values.begin(), values.end());
    }
    request.form = std::move(form);
  }

  const AccessRules rules_;
  MHD_Daemon* daemon_ = nullptr;
  size_t evict_above_ = 0;
  std::atomic<bool> stopping_{false};
  WorkerPool workers_;
  std::thread janitor_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Peer*> peers_;  // guarded by mu_
  // Wrong passwords waiting for their answer, by due time.
  std::deque<std::pair<Clock::time_point, MHD_Connection*>> delayed_;  // guarded by mu_
  Clock::time_point last_failure_;                                     // guarded by mu_
  size_t delaying_ = 0;  // wrong passwords about to join delayed_; guarded by mu_
  size_t answers_out_ = 0;  // answers queued and not yet completed; guarded by mu_
  bool janitor_stop_ = false;                                          // guarded by mu_
};

// The running server; guarded by server_mu so that a shutdown request never
// meets a server being destroyed.
std::mutex server_mu;
ConfiguratorServer* httpServer = nullptr;

struct Listener {
  int fd = -1;
  bool ipv6 = false;
  std::string numeric;  // the bound address as a numeric text
  std::string error;    // why it cannot listen; empty when it listens
};

// Resolves host (preferring an IPv4 address, as "localhost" is usually
// meant) and binds a socket to it, so that a failure is reported with its
// reason before anything says that the configurator runs. The socket does
// not listen yet.
Listener Bind(const std::string& host, int port) {
  Listener out;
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
  out.ipv6 = chosen->ai_family == AF_INET6;

  int fd = socket(chosen->ai_family, chosen->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, chosen->ai_protocol);
  if (fd < 0) {
    out.error = PosixError(Format("listen tcp %s:%d: socket", host, port), errno).message();
  } else {
    // Not SO_REUSEPORT: a second instance on the same port must fail.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) {
      out.error = PosixError(Format("listen tcp %s:%d: bind", host, port), errno).message();
    }
    if (out.error.empty()) {
      out.fd = fd;
    } else {
      close(fd);
    }
  }
  freeaddrinfo(list);
  return out;
}

// Raises the process's descriptor limit to its hard limit and returns the
// number of connections the server may hold: a quarter of the limit, so
// that the transfers keep most descriptors, between 64 and 4096.
unsigned ConnectionLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t quarter = limit.rlim_cur == RLIM_INFINITY ? 4096 : limit.rlim_cur / 4;
  return static_cast<unsigned>(std::clamp<rlim_t>(quarter, 64, 4096));
}

// Why the folder of the pages cannot serve them; empty when it can.
std::string RootProblem(const std::string& root) {
  for (const std::string& folder : {root, Join(root, "html")}) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return PosixError(folder, errno).message();
    if (!S_ISDIR(st.st_mode)) return Format("%s: not a folder", folder);
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return PosixError(folder, errno).message();
  }
  return "";
}

}  // namespace

int ListenPort(int64_t port) {
  return static_cast<int>(port >= kMinPort && port <= kMaxListenPort ? port : kDefaultHTTPConfigPort);
}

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
  if (httpServer != nullptr) httpServer->RequestStop();
}

void StartHTTPConfig(const std::string& address_setting, int64_t port_setting) {
  auto fail = [](const std::string& error) { logger.LogError(Format(LanguageForID("UnableToStartHTTPManager"), error)); };
  const std::string root = Join(appPath, "root");
  if (std::string problem = RootProblem(root); !problem.empty()) {
    fail(problem);
    return;
  }
  // The template functions and the template set, with the model records
  // that pages hand to it.
  RegisterModelRecords();
  if (Status s = LoadTemplates(Join(root, "html")); !s.ok()) {
    logger.Printf(LanguageForID("UnableToReadTemplateDirectory"), s.message());
  }
  RouteTable();

  const std::string address = address_setting.empty() ? kDefaultHTTPConfigAddress : address_setting;
  const int port = ListenPort(port_setting);
  const std::string shown_address = address == "0.0.0.0" ? "localhost" : address;
  const std::string url_file = Join(appPath, kURLFileName);
  auto access = AccessRulesFromEnvironment(address);
  if (!access.ok()) {
    fail(access.message());
    return;
  }
  const AccessRules rules = std::move(access.value());

  logger.LogInfof("Starting HTTP manager on address: %s port: %d...", address, port);
  Listener listener = Bind(address, port);
  if (!listener.error.empty()) {
    fail(listener.error);
    return;
  }
  if (!IsLoopbackAddress(listener.numeric)) {
    if (rules.password.empty()) {
      logger.LogWarningf("HTTP manager listens on {%s}: requests from other machines are refused; set %s "
                         "to allow them with a password",
                         address, kPasswordVariable);
    } else {
      logger.LogWarningf("HTTP manager listens on {%s}: other machines need the password of %s", address,
                         kPasswordVariable);
    }
  }
  // The port is ours: the address is announced before the socket listens,
  // so that whoever connects finds the file. The token stays out of the
  // log files: the log names the file that holds it, and standard output
  // shows the whole address.
  logger.LogInfof("Open your browser at http://%s:%d with the access token in %s", shown_address, port, url_file);
  const std::string url = TokenURL(shown_address, port, rules.token);
  if (Status s = ReplaceFile(url_file, url + "\n", 0600); !s.ok()) {
    logger.LogWarningf("Unable to write {%s}. Error: %s", url_file, s.message());
  }
  logger.Printf("Open your browser at %s", url);
  auto server = std::make_unique<ConfiguratorServer>(rules);
  if (Status s = server->Start(listener.fd, listener.ipv6, ConnectionLimit()); !s.ok()) {
    (void)Files().Remove(url_file, "");  // the failure to report is the start's
    fail(s.message());
    return;
  }
  {
    std::lock_guard lock(server_mu);
    httpServer = server.get();
  }

  server->WaitForStop();
  (void)Files().Remove(url_file, "");  // the address went with the server, file or not
  {
    std::lock_guard lock(server_mu);
    httpServer = nullptr;
  }
  server->Stop();
}

}  // namespace qor::web
