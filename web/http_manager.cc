// The configurator's start and stop: the folder of the pages, the
// templates, the listening socket, the token file and the one running
// server.
#include "web/http_manager.h"

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "core/app.h"
#include "core/config.h"
#include "core/file_system.h"
#include "core/format.h"
#include "core/logger.h"
#include "core/paths.h"
#include "web/access.h"
#include "web/http_server.h"
#include "web/model_records.h"
#include "web/page_framework.h"
#include "web/routes.h"
#include "web/token_file.h"

namespace qor::web {

namespace {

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
    Result<struct stat> st = Files().Stat(folder, FinalLink::kFollow, folder);
    if (!st.ok()) return st.message();
    if (!S_ISDIR(st->st_mode)) return Format("%s: not a folder", folder);
    if (Status s = Files().CheckAccess(folder, R_OK | X_OK, folder); !s.ok()) return s.message();
  }
  return "";
}

}  // namespace

int ListenPort(int64_t port) {
  return static_cast<int>(port >= kMinPort && port <= kMaxPort ? port : kDefaultHTTPConfigPort);
}

void ShutdownHTTPConfig() {
  std::lock_guard lock(server_mu);
  if (httpServer != nullptr) httpServer->RequestStop();
}

void StartHTTPConfig(const std::string& address_setting, int64_t port_setting) {
  // In English, as every log line: the reason is the system's own text.
  auto fail = [](const std::string& error) { logger.LogErrorf("Unable to start HTTP manager. Error: %s", error); };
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
  const std::string url_file = TokenFilePath();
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
  WriteTokenFile(url);
  logger.Printf("Open your browser at %s", url);
  auto server = std::make_unique<ConfiguratorServer>(rules);
  if (Status s = server->Start(listener.fd, listener.ipv6, ConnectionLimit()); !s.ok()) {
    RemoveTokenFile();
    fail(s.message());
    return;
  }
  {
    std::lock_guard lock(server_mu);
    httpServer = server.get();
  }

  server->WaitForStop();
  RemoveTokenFile();
  {
    std::lock_guard lock(server_mu);
    httpServer = nullptr;
  }
  server->Stop();
}

}  // namespace qor::web

