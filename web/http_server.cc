// The configurator's server on the HTTP library (libmicrohttpd). The
// library reads requests and writes answers on a few threads that wait on
// epoll; this file joins it to the units that decide what is read and who
// is served:
//   - a connection is registered when it is accepted (web/connections.h:
//     request deadlines, the oldest-connection rule, the per-address
//     limit), and the account of a loopback peer is looked up then
//     (web/peer_account.h): before any byte of it is read when the
//     kernel's socket diagnostics answer; where only the /proc/net tables
//     can, the lookup's own thread reads them for many connections at once
//     while the library's threads go on, and the connection's request is
//     suspended until the answer comes;
//   - a request is looked at once its head is in and its account at the
//     accept is known: its form (400, 501, 505), then DecideAccess
//     (web/access.h) with that account, and the body's framing decide
//     before any byte of the body is read. A refused request is answered
//     at once and its body is never read; an accepted body is read up to
//     kMaxBody bytes. A password is checked at the pace of the throttle
//     (web/password_throttle.h), its request suspended while it waits its
//     turn;
//   - the page handlers run on a WorkerPool's threads while the connection
//     is suspended, so that a slow page (a connection test waits for its
//     job) never holds up the library's threads. Just before a page runs,
//     the peer's account is looked up again and the decision made anew;
//   - from the logoff on, requests not yet begun are dropped unanswered
//     and the server stops once the answers in progress are out
//     (web/stop_sequence.h).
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "web/answer_pipe.h"
#include "web/connections.h"
#include "web/http_conversion.h"
#include "web/password_throttle.h"
#include "web/peer_account.h"
#include "web/routes.h"
#include "web/stop_sequence.h"
#include "web/text.h"
#include "web/worker_pool.h"

namespace qor::web {

namespace {

// A request body (a form) may be this long; a longer one is refused unread
// (by its Content-Length) or cut where it passes the limit (in chunks).
constexpr size_t kMaxBody = 16 * 1024;
// The memory the library may use for one connection: the request head and
// the buffers of its reads and writes. A longer head is refused.
constexpr size_t kConnectionMemory = 64 * 1024;
// The whole request, from the connection or the end of the previous
// answer to the last byte of its body, must arrive within this time.
constexpr auto kRequestTime = std::chrono::seconds(30);
// A connection without progress for this long is closed: an idle
// kept-alive one, or one whose reader takes nothing of the answer.
constexpr unsigned kIdleSeconds = 10;
// The page workers: one per request served at once, started as needed.
constexpr size_t kMaxWorkers = 64;
// The library's threads; they never wait for a page.
constexpr unsigned kNetworkThreads = 2;
// Passwords are checked at the pace of PasswordThrottle::Limits' defaults.
const PasswordThrottle::Limits kPasswordPace;
// How long the stop waits for the answers in progress to go out.
constexpr auto kStopGrace = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// One request, from its head to the end of its answer (the library's
// request context).
struct Exchange {
  enum class Phase { kWaitingAccount, kWaitingTurn, kBody, kServing, kAnswered };
  Phase phase = Phase::kBody;
  MHD_Connection* connection = nullptr;
  Request request;
  Password password = Password::kNone;
  bool turned_away = false;  // its password was not checked: too many wait
  std::string body;          // the body as read so far
  bool oversized = false;    // the body went past kMaxBody
  // The answer to queue once the connection is resumed; null drops the
  // request unanswered.
  MHD_Response* answer = nullptr;
  unsigned status = 0;
  bool queued = false;  // counted in the stop sequence's answers (by the library's thread or the worker)
  bool close = false;   // the connection ends with the answer (a body is left unread)
  ~Exchange() {
    if (answer != nullptr) MHD_destroy_response(answer);
  }
};

std::string NumericAddress(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

}  // namespace

// The configurator's server. The library's calls that may wait for its own
// locks (suspend, resume, queue, stop) are made without any of this file's
// locks held; the units lock for themselves.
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
    registry_ = std::make_unique<ConnectionRegistry>(connection_limit / 2,
                                                     std::max<size_t>(16, connection_limit / 8));
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (ipv6) flags |= MHD_USE_IPv6;
    daemon_ = MHD_start_daemon(
        flags, 0, &Impl::OnAccept, this, &Impl::OnRequest, this,  //
        MHD_OPTION_LISTEN_SOCKET, listen_fd,                    //
        MHD_OPTION_THREAD_POOL_SIZE, kNetworkThreads,           //
        MHD_OPTION_CONNECTION_LIMIT, connection_limit,          //
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,  //
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,            //
        // Folded header lines and an HTTP/1.1 request without Host get
        // 400 (HeadRefusal does the rest).
        MHD_OPTION_STRICT_FOR_CLIENT, 1,  //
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

  void RequestStop() { stop_.Ask(); }

  void WaitForStop() { stop_.WaitUntilAsked(); }

  void Stop() {
    if (daemon_ == nullptr) return;
    // From here on OnAccept closes each new connection at once. The
    // library's quiesce would do it by taking the listening socket out of
    // each network thread's epoll set, which races the thread doing the
    // same and aborts the process (libmicrohttpd 0.9.75).
    stop_.Ask();
    {
      std::lock_guard lock(janitor_mu_);
      janitor_stop_ = true;
      janitor_cv_.notify_all();
    }
    if (janitor_.joinable()) janitor_.join();
    // The passwords still waiting their turn are dropped: their connections
    // resume and the request handler ends them. No request waits from now
    // on, so none is left suspended when the library stops.
    for (PasswordThrottle::Ticket t : throttle_.DropAll()) MHD_resume_connection(static_cast<Exchange*>(t)->connection);
    // So are the requests that wait for their account.
    std::vector<MHD_Connection*> waiting;
    {
      std::lock_guard lock(accounts_mu_);
      accounts_closed_ = true;
      for (auto& [c, pending] : accounts_at_accept_) {
        if (pending->waiting != nullptr) waiting.push_back(std::exchange(pending->waiting, nullptr));
      }
    }
    for (MHD_Connection* w : waiting) MHD_resume_connection(w);
    if (auto line = throttle_.Summary(Clock::now(), true)) logger.LogWarning(*line);
    // Pages not begun are dropped; those that run end with their answer.
    workers_.Shutdown();
    stop_.WaitForAnswers(kStopGrace);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

 private:
  // ---- library callbacks ----

  static MHD_Result OnAccept(void* cls, const sockaddr*, socklen_t) {
    return static_cast<Impl*>(cls)->stop_.asked() ? MHD_NO : MHD_YES;
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      *socket_context = self->Accepted(connection);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      if (*socket_context != nullptr) {
        auto* c = static_cast<Connection*>(*socket_context);
        {
          std::lock_guard lock(self->accounts_mu_);
          self->accounts_at_accept_.erase(c);
        }
        self->registry_->Remove(c);
      }
      *socket_context = nullptr;
    }
  }

  static void* OnTarget(void*, const char* uri, MHD_Connection* connection) {
    if (Connection* c = ConnectionOf(connection)) {
      c->target = uri;
      c->target_at = uri;
    }
    return nullptr;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*context));
    *context = nullptr;
    if (exchange != nullptr && exchange->queued) self->stop_.AnswerEnded();
    if (Connection* c = ConnectionOf(connection)) self->registry_->Waiting(c, Clock::now());
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method,
                              const char* version, const char* upload_data, size_t* upload_data_size,
                              void** context) {
    auto* self = static_cast<Impl*>(cls);
    auto* exchange = static_cast<Exchange*>(*context);
    if (exchange == nullptr) {
      if (self->stop_.asked()) return MHD_NO;  // begun after the logoff: dropped unanswered
      auto begun = std::make_unique<Exchange>();
      exchange = begun.get();
      *context = begun.release();
      exchange->connection = connection;
      return self->Begin(connection, method, version, *exchange);
    }
    if (exchange->phase == Exchange::Phase::kWaitingAccount) {
      // Resumed: the account at the accept is known, or the server stops.
      if (self->stop_.asked()) return MHD_NO;
      MHD_Result r = self->Begin(connection, method, version, *exchange);
      if (r != MHD_YES || exchange->phase != Exchange::Phase::kBody || *upload_data_size == 0) return r;
    } else if (exchange->phase == Exchange::Phase::kWaitingTurn) {
      // Resumed: the password was checked, or turned away, or the server
      // stops.
      if (self->stop_.asked()) return MHD_NO;
      MHD_Result r = exchange->turned_away ? self->TurnAway(connection, *exchange) : self->Judge(connection, *exchange);
      if (r != MHD_YES || exchange->phase != Exchange::Phase::kBody || *upload_data_size == 0) return r;
    }
    switch (exchange->phase) {
      case Exchange::Phase::kBody:
        if (*upload_data_size > 0) {
          self->TakeBody(*exchange, std::string_view(upload_data, *upload_data_size));
          *upload_data_size = 0;
          // The rest of the body is never read: the connection is cut (the
          // library takes no answer in the middle of a body).
          if (exchange->oversized) return MHD_NO;
          return MHD_YES;
        }
        self->Serve(connection, *exchange);
        return MHD_YES;
      case Exchange::Phase::kServing:
        // Resumed: the answer is ready, or the request is dropped.
        if (exchange->answer == nullptr) return MHD_NO;
        return self->QueueAnswer(connection, *exchange);
      case Exchange::Phase::kAnswered:
        // Answered before its body: none of it is read.
        if (*upload_data_size > 0) return MHD_NO;
        break;
      case Exchange::Phase::kWaitingAccount:
      case Exchange::Phase::kWaitingTurn:
        break;
    }
    return MHD_YES;
  }

  static Connection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
  }

  // ---- connections ----

  // A new connection, before any byte of it is read: its addresses, and
  // for a loopback peer the account that holds the other end now, or the
  // lookup of that account begun (its request then waits for the answer).
  Connection* Accepted(MHD_Connection* connection) {
    auto c = std::make_unique<Connection>();
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      c->fd = info->connect_fd;
    }
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      const sockaddr* a = info->client_addr;
      socklen_t length = a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      std::memcpy(&c->remote, a, length);
      c->address = NumericAddress(a, length);
    }
    socklen_t length = sizeof c->local;
    if (c->fd >= 0) getsockname(c->fd, reinterpret_cast<sockaddr*>(&c->local), &length);
    c->loopback = IsLoopbackAddress(c->address);
    if (c->loopback) {
      auto pending = std::make_shared<AccountAtAccept>();
      auto now = lookups_.Start(c->remote, c->local, [this, pending](const PeerAccount& account) {
        MHD_Connection* waiting = nullptr;
        {
          std::lock_guard lock(accounts_mu_);
          pending->known = true;
          pending->account = account;
          waiting = std::exchange(pending->waiting, nullptr);
        }
        if (waiting != nullptr) MHD_resume_connection(waiting);
      });
      if (now) {
        c->account = *now;
        NoteLookup(*now);
      } else {
        std::lock_guard lock(accounts_mu_);
        accounts_at_accept_.emplace(c.get(), std::move(pending));
      }
    }
    return registry_->Add(std::move(c), Clock::now());
  }

  // True once the account of c's peer at the accept is in c.account.
  // Until then the connection is suspended, exchange waiting in
  // kWaitingAccount, and resumed when the account is known.
  bool AccountAtAcceptKnown(MHD_Connection* connection, Connection& c, Exchange& exchange) {
    std::shared_ptr<AccountAtAccept> pending;
    bool known = false;
    {
      std::lock_guard lock(accounts_mu_);
      auto it = accounts_at_accept_.find(&c);
      if (it == accounts_at_accept_.end()) return true;
      pending = it->second;
      known = pending->known;
      if (known) {
        c.account = pending->account;
        accounts_at_accept_.erase(it);
      }
    }
    if (known) {
      // Released: from now on it may be cut like any other whose request
      // is not in whole.
      if (exchange.phase == Exchange::Phase::kWaitingAccount) {
        registry_->Hold(&c, false);
        exchange.phase = Exchange::Phase::kBody;
      }
      NoteLookup(c.account);
      return true;
    }
    exchange.phase = Exchange::Phase::kWaitingAccount;
    registry_->Hold(&c, true);
    // Suspended before the lookup can see it, which resumes it.
    MHD_suspend_connection(connection);
    bool resume = false;
    {
      std::lock_guard lock(accounts_mu_);
      resume = pending->known || accounts_closed_;
      if (!resume) pending->waiting = connection;
    }
    if (resume) MHD_resume_connection(connection);
    return false;
  }

  // The account of c's loopback peer now; the caller waits for it.
  PeerAccount LookUp(const Connection& c) {
    PeerAccount account = lookups_.Wait(c.remote, c.local);
    NoteLookup(account);
    return account;
  }

  // The first time no account can be looked up at all, the log says why,
  // once.
  void NoteLookup(const PeerAccount& account) {
    if (!account.unavailable.empty() && !lookup_failure_logged_.exchange(true)) {
      logger.LogErrorf("The configurator cannot find out which account a loopback connection comes from, so it "
                       "serves none: %s",
                       account.unavailable);
    }
  }

  // Cuts the connections whose request has not arrived whole in time,
  // checks the passwords whose turn has come, and writes the summary of
  // refused passwords when it is due.
  void Janitor() {
    std::unique_lock lock(janitor_mu_);
    while (!janitor_stop_) {
      lock.unlock();
      const Clock::time_point now = Clock::now();
      registry_->CutOverdue(now, kRequestTime);
      for (PasswordThrottle::Ticket t : throttle_.TakeTurns(now, CheckPassword())) {
        MHD_resume_connection(static_cast<Exchange*>(t)->connection);
      }
      if (auto line = throttle_.Summary(now, false)) logger.LogWarning(*line);
      Clock::time_point next = now + std::chrono::seconds(1);
      if (auto turn = throttle_.NextTurn()) next = std::min(next, *turn);
      lock.lock();
      if (!janitor_woken_) janitor_cv_.wait_until(lock, next, [this] { return janitor_stop_ || janitor_woken_; });
      janitor_woken_ = false;
    }
  }

  void WakeJanitor() {
    std::lock_guard lock(janitor_mu_);
    janitor_woken_ = true;
    janitor_cv_.notify_all();
  }

  // ---- requests ----

  // The request's head is in: is it well-formed, who asks, may they.
  MHD_Result Begin(MHD_Connection* connection, const char* method, const char* version, Exchange& exchange) {
    Connection* c = ConnectionOf(connection);
    if (c == nullptr) return MHD_NO;
    if (!AccountAtAcceptKnown(connection, *c, exchange)) return MHD_YES;
    if (unsigned refusal = HeadRefusal(connection, method, version, c->target_at, c->target.size())) {
      const char* text = refusal == 501   ? "501 Not Implemented: a body is read plain or in chunks only"
                         : refusal == 505 ? "505 HTTP Version Not Supported"
                                          : "400 Bad Request";
      return Answer(connection, exchange, PlainAnswer(static_cast<int>(refusal), text), true);
    }
    ReadRequestHead(connection, method, c->target, c->address, exchange.request);
    exchange.password = SentPassword(rules_, exchange.request);
    return Judge(connection, exchange);
  }

  // The access decision on the head, with the account found when the
  // connection was accepted; then the body's framing.
  MHD_Result Judge(MHD_Connection* connection, Exchange& exchange) {
    Connection* c = ConnectionOf(connection);
    if (c == nullptr) return MHD_NO;
    Response refusal;
    switch (DecideAccess(rules_, exchange.request, c->account, exchange.password, refusal)) {
      case Access::kGranted:
        break;
      case Access::kRefused:
        return Answer(connection, exchange, std::move(refusal));
      case Access::kNeedsPassword:
        AwaitPasswordCheck(connection, exchange, *c);
        return MHD_YES;
    }
    const Request& request = exchange.request;
    if (request.headers.count("content-length") || request.headers.count("transfer-encoding")) {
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

  // The password decides: the connection is suspended, and resumed once the
  // throttle has checked the password, now or when its turn comes, or has
  // turned it away.
  void AwaitPasswordCheck(MHD_Connection* connection, Exchange& exchange, Connection& c) {
    exchange.phase = Exchange::Phase::kWaitingTurn;
    registry_->Arrived(&c, true);
    // Suspended before the janitor can see it, which resumes it when its
    // turn comes.
    MHD_suspend_connection(connection);
    PasswordThrottle::Ticket displaced = nullptr;
    switch (throttle_.Arrive(&exchange, c.address, Clock::now(), CheckPassword(), &displaced)) {
      case PasswordThrottle::Turn::kChecked:
        MHD_resume_connection(connection);
        break;
      case PasswordThrottle::Turn::kTurnedAway:
        exchange.turned_away = true;
        MHD_resume_connection(connection);
        break;
      case PasswordThrottle::Turn::kWaiting:
        WakeJanitor();
        break;
    }
    // Another address's request gave way to this one: it waits no more.
    if (displaced != nullptr) {
      auto* other = static_cast<Exchange*>(displaced);
      other->turned_away = true;
      MHD_resume_connection(other->connection);
    }
  }

  // The throttle's check of a waiting request's password.
  PasswordThrottle::Check CheckPassword() {
    return [this](PasswordThrottle::Ticket t) {
      auto* exchange = static_cast<Exchange*>(t);
      exchange->password = PasswordIsRight(rules_, exchange->request) ? Password::kRight : Password::kWrong;
      return exchange->password == Password::kRight;
    };
  }

  // Too many passwords wait: this one was not checked, right or wrong.
  MHD_Result TurnAway(MHD_Connection* connection, Exchange& exchange) {
    Response busy = PlainAnswer(503, "503 Service Unavailable: too many passwords wait to be checked; try again later");
    busy.SetHeader("Retry-After",
                   std::to_string(std::chrono::ceil<std::chrono::seconds>(kPasswordPace.spacing).count()));
    return Answer(connection, exchange, std::move(busy), true);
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
    Connection* c = ConnectionOf(connection);
    if (c != nullptr) registry_->Arrived(c, true);
    AddBody(connection, exchange.body, exchange.request);
    MHD_suspend_connection(connection);
    const bool head = exchange.request.method == "HEAD";
    const bool gzip = AcceptsGzip(exchange.request.Header("Accept-Encoding"));
    const bool queued = workers_.Enqueue([this, connection, c, &exchange, head, gzip] {
      // Not begun before the logoff: dropped unanswered.
      if (!stop_.asked()) {
        Response response;
        // Just before the page runs, the account that holds the peer's
        // socket now must be let in as well.
        const PeerAccount now = c != nullptr && c->loopback ? LookUp(*c) : PeerAccount{};
        switch (DecideAccess(rules_, exchange.request, now, exchange.password, response)) {
          case Access::kGranted:
            Route(exchange.request, response);
            break;
          case Access::kRefused:
            break;
          case Access::kNeedsPassword:  // checked before; not reached
            response = PlainAnswer(403, "403 Forbidden");
            break;
        }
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
    exchange.close = exchange.close || close;
    return QueueAnswer(connection, exchange);
  }

  MHD_Result QueueAnswer(MHD_Connection* connection, Exchange& exchange) {
    exchange.phase = Exchange::Phase::kAnswered;
    if (Connection* c = ConnectionOf(connection)) registry_->Arrived(c, false);
    if (stop_.asked() || exchange.close) MHD_add_response_header(exchange.answer, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, exchange.status, exchange.answer);
    MHD_destroy_response(exchange.answer);
    exchange.answer = nullptr;
    if (queued == MHD_YES) CountAnswer(exchange);
    return queued;
  }

  // From now on Stop waits for exchange's answer, until the library says
  // the request is complete.
  void CountAnswer(Exchange& exchange) {
    std::lock_guard lock(count_mu_);
    if (exchange.queued) return;
    exchange.queued = true;
    stop_.AnswerQueued();
  }

  const AccessRules rules_;
  MHD_Daemon* daemon_ = nullptr;
  StopSequence stop_;
  std::unique_ptr<ConnectionRegistry> registry_;  // set before the library starts
  PasswordThrottle throttle_{kPasswordPace};
  WorkerPool workers_{kMaxWorkers};
  std::atomic<bool> lookup_failure_logged_{false};
  // The loopback connections whose account at the accept is looked up in
  // the tables, and was not yet taken into their Connection.
  struct AccountAtAccept {
    bool known = false;                 // guarded by accounts_mu_
    PeerAccount account;                // guarded by accounts_mu_
    MHD_Connection* waiting = nullptr;  // suspended until known; guarded by accounts_mu_
  };
  std::mutex accounts_mu_;
  // Guarded by accounts_mu_.
  std::unordered_map<const Connection*, std::shared_ptr<AccountAtAccept>> accounts_at_accept_;
  bool accounts_closed_ = false;  // the server stops: none waits any more; guarded by accounts_mu_
  // Guards Exchange::queued, which the worker and the library's thread may
  // both set for one answer.
  std::mutex count_mu_;

  std::thread janitor_;
  std::mutex janitor_mu_;
  std::condition_variable janitor_cv_;
  bool janitor_stop_ = false;   // guarded by janitor_mu_
  bool janitor_woken_ = false;  // guarded by janitor_mu_

  // Last, so that it goes first: the lookups it still answers then find
  // the rest of the server in place.
  PeerAccountLookup lookups_;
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
