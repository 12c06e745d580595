// The configurator's server on the HTTP library (libmicrohttpd). The
// library reads requests and writes answers on a few threads that wait on
// epoll; this file decides what is read and who is served:
//   - a request is looked at once its headers are in: the peer account,
//     the access checks and the body's framing decide before any byte of
//     the body is read. A refused request is answered at once and its body
//     is never read; an accepted body is read up to kMaxBody bytes;
//   - the page handlers run on a WorkerPool's threads while the
//     connection is suspended, so that a slow page (a connection test
//     waits for its job) never holds up the library's threads;
//   - a request must arrive whole within kRequestSeconds; an answer or a
//     connection that makes no progress for kIdleSeconds is cut; once half
//     the connection limit is open, each new connection cuts the oldest one
//     whose page is not running;
//   - from the logoff on, requests not yet begun are dropped unanswered and
//     the server stops once the answers in progress are out.
#include "web/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "core/logger.h"
#include "web/answer_pipe.h"
#include "web/http_conversion.h"
#include "web/routes.h"
#include "web/text.h"
#include "web/worker_pool.h"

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
// The page workers: one per request served at once, started as needed.
constexpr size_t kMaxWorkers = 64;
// The library's threads; they never wait for a page.
constexpr unsigned kNetworkThreads = 2;
// Wrong passwords: each answered no sooner than this after it arrived, and
// no two within it; at most kMaxDelayedFailures wait at once (further ones
// are closed unanswered).
constexpr auto kFailureDelay = std::chrono::seconds(1);
constexpr size_t kMaxDelayedFailures = 32;
// How long the stop waits for the answers in progress to go out.
constexpr auto kStopGrace = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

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

void NumericAddress(const sockaddr* address, socklen_t length, std::string& ip) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
}

}  // namespace

// The configurator's server. Lock order: mu_ and a Pipe's lock are never
// held together. The library's calls that may wait for its own locks
// (suspend, resume, queue, stop) are made without mu_ held.
class ConfiguratorServer::Impl {
 public:
  // The public calls are those of ConfiguratorServer.
  explicit Impl(AccessRules rules) : rules_(std::move(rules)) {}
  ~Impl() { Stop(); }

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
        flags, 0, nullptr, nullptr, &Impl::OnRequest, this,     //
        MHD_OPTION_LISTEN_SOCKET, listen_fd,                    //
        MHD_OPTION_THREAD_POOL_SIZE, kNetworkThreads,           //
        MHD_OPTION_CONNECTION_LIMIT, connection_limit,          //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,  //
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,            //
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, this,
        MHD_OPTION_URI_LOG_CALLBACK, &Impl::OnTarget, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, this,  //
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

  void RequestStop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  void WaitForStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_.load(); });
  }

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
    auto* self = static_cast<Impl*>(cls);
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
    auto* self = static_cast<Impl*>(cls);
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
    auto* self = static_cast<Impl*>(cls);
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
    ReadRequestHead(connection, method, peer->target, peer->remote_ip, request);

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
    AddBody(connection, exchange.body, exchange.request);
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
        exchange.answer = BuildAnswer(connection, response, head, gzip, exchange.status, pipe, stream);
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
    exchange.answer = BuildAnswer(connection, refusal, false, false, exchange.status, pipe, stream);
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
    exchange.answer =
        BuildAnswer(connection, response, exchange.request.method == "HEAD", false, exchange.status, pipe, stream);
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

  const AccessRules rules_;
  MHD_Daemon* daemon_ = nullptr;
  size_t evict_above_ = 0;
  std::atomic<bool> stopping_{false};
  WorkerPool workers_{kMaxWorkers};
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

ConfiguratorServer::ConfiguratorServer(AccessRules rules) : impl_(std::make_unique<Impl>(std::move(rules))) {}

ConfiguratorServer::~ConfiguratorServer() = default;

Status ConfiguratorServer::Start(int listen_fd, bool ipv6, unsigned connection_limit) {
  return impl_->Start(listen_fd, ipv6, connection_limit);
}

void ConfiguratorServer::RequestStop() { impl_->RequestStop(); }

void ConfiguratorServer::WaitForStop() { impl_->WaitForStop(); }

void ConfiguratorServer::Stop() { impl_->Stop(); }

}  // namespace qor::web
