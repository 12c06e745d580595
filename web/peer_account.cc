#include "web/peer_account.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"

namespace qor::web {

namespace {

// Set by tests only.
std::atomic<int> netlink_fault{0};
std::mutex proc_net_mu;
std::string proc_net = "/proc/net";  // guarded by proc_net_mu

std::string ProcNet() {
  std::lock_guard lock(proc_net_mu);
  return proc_net;
}

// What one source says about one socket.
struct Finding {
  enum class Kind { kLive, kGone, kFailed };
  Kind kind = Kind::kGone;
  uid_t uid = 0;
  std::string error;  // kFailed: why the source could not be asked
};

Finding Failed(std::string error) { return {Finding::Kind::kFailed, 0, std::move(error)}; }

// A socket names its account only while a process holds it (it has an
// inode) and its connection is open, or half-closed by that process after
// sending (FIN_WAIT): the request then still comes from it. Once its
// process has closed it, the kernel reports root for it.
Finding Owner(unsigned state, unsigned long inode, uid_t uid) {
  if (inode == 0 || (state != TCP_ESTABLISHED && state != TCP_FIN_WAIT1 && state != TCP_FIN_WAIT2)) return {};
  return {Finding::Kind::kLive, uid, ""};
}

// An IPv4 address that stands as ::ffff:a.b.c.d in an IPv6 one becomes
// that IPv4 address; the kernel keeps such a socket as IPv4.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return address;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return address;
  sockaddr_storage out{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
  return out;
}

// The address bytes and the port (network order) of a socket address.
std::string_view AddressBytes(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    return {reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  return {reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr};
}

in_port_t Port(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// Asks the kernel's socket diagnostics for the socket whose own address is
// from and whose remote address is to.
Finding AskSocketDiagnostics(const sockaddr_storage& from, const sockaddr_storage& to) {
  if (int fault = netlink_fault.load(); fault != 0) return Failed(PosixError("socket diagnostics", fault).message());
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = from.ss_family;
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  r.id.idiag_sport = Port(from);
  r.id.idiag_dport = Port(to);
  std::string_view source = AddressBytes(from), destination = AddressBytes(to);
  std::memcpy(r.id.idiag_src, source.data(), source.size());
  std::memcpy(r.id.idiag_dst, destination.data(), destination.size());

  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Failed(PosixError("socket diagnostics", errno).message());
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Finding out = Failed("socket diagnostics: no answer");
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    out = Failed(PosixError("socket diagnostics", errno).message());
  } else {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) out = Failed(PosixError("socket diagnostics", errno).message());
    int len = n > 0 ? static_cast<int>(n) : 0;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // No such socket is an answer: it is gone.
        out = error == ENOENT ? Finding{} : Failed(PosixError("socket diagnostics", error).message());
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        out = Owner(m->idiag_state, m->idiag_inode, m->idiag_uid);
        break;
      }
    }
  }
  close(fd);
  return out;
}

// An address as /proc/net/tcp and tcp6 write it: each 32-bit word of the
// address in host order as 8 hex digits, ":", the port as 4 hex digits.
std::string TableAddress(std::string_view bytes, in_port_t port) {
  std::string out;
  char word[9];
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + i, 4);
    std::snprintf(word, sizeof word, "%08X", w);
    out += word;
  }
  std::snprintf(word, sizeof word, "%04X", ntohs(port));
  return out + ":" + word;
}

// One lookup in the tables: the lines that may hold the peer's socket, in
// the order they are looked at.
struct TableQuery {
  struct Line {
    const char* table;  // "tcp" or "tcp6"
    std::string key;    // the socket's own and remote address, as the table writes them
  };
  std::vector<Line> lines;
  std::string error;  // why the socket diagnostics could not answer
};

// The account as the socket diagnostics tell it, or, when they cannot, what
// to look for in the tables.
std::variant<PeerAccount, TableQuery> Ask(const sockaddr_storage& peer_address,
                                          const sockaddr_storage& local_address) {
  const sockaddr_storage peer = Unmapped(peer_address), local = Unmapped(local_address);
  if (peer.ss_family != local.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
    return PeerAccount{};
  }
  // The peer's socket: its own address is the connection's remote end.
  Finding found = AskSocketDiagnostics(peer, local);
  if (found.kind == Finding::Kind::kLive) return PeerAccount{found.uid, ""};
  if (found.kind == Finding::Kind::kGone) return PeerAccount{};

  // An IPv4 connection may be held by an IPv6 socket (as ::ffff:a.b.c.d),
  // which only tcp6 lists.
  TableQuery q;
  q.error = found.error;
  auto key = [](const sockaddr_storage& from, const sockaddr_storage& to) {
    return TableAddress(AddressBytes(from), Port(from)) + " " + TableAddress(AddressBytes(to), Port(to));
  };
  auto mapped = [](const sockaddr_storage& a) {
    return TableAddress(std::string(10, '\0') + "\xff\xff" + std::string(AddressBytes(a)), Port(a));
  };
  if (peer.ss_family == AF_INET) {
    q.lines.push_back({"tcp", key(peer, local)});
    q.lines.push_back({"tcp6", mapped(peer) + " " + mapped(local)});
  } else {
    q.lines.push_back({"tcp6", key(peer, local)});
  }
  return q;
}

// One read of the tables for a number of lookups: each table file that they
// need is read once, and only the lines they look for are kept.
class TableRead {
 public:
  TableRead(const std::vector<const TableQuery*>& queries, const std::string& folder) {
    std::map<std::string, Lines> wanted;
    for (const TableQuery* q : queries) {
      for (const TableQuery::Line& line : q->lines) wanted[line.table].emplace(line.key, std::nullopt);
    }
    for (auto& [table, lines] : wanted) {
      File& file = files_[table];
      auto text = ReadWholeFile(folder + "/" + table, FinalLink::kFollow);
      if (!text.ok()) {
        file.error = text.message();
        continue;
      }
      Scan(*text, lines);
      file.lines = std::move(lines);
    }
  }

  PeerAccount Answer(const TableQuery& q) const {
    std::string unavailable = q.error;
    bool answered = false;
    for (const TableQuery::Line& line : q.lines) {
      const File& file = files_.at(line.table);
      if (!file.error.empty()) {
        unavailable += "; " + file.error;
        continue;
      }
      const std::optional<Finding>& f = file.lines.at(line.key);
      if (f && f->kind == Finding::Kind::kLive) return {f->uid, ""};
      answered = true;
    }
    if (answered) return {};
    return {std::nullopt, unavailable};
  }

 private:
  // Keys looked up as they stand in a table's text.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // The lines looked for, by key, and what they say; nullopt while none
  // has that key.
  using Lines = std::unordered_map<std::string, std::optional<Finding>, KeyHash, std::equal_to<>>;
  struct File {
    std::string error;  // why it could not be read
    Lines lines;
  };

  // Fills in the lines of text (a table) that lines looks for; of several
  // lines with one key, the first counts. A table may hold tens of
  // thousands of sockets: a line is taken apart only when its key is
  // looked for.
  static void Scan(std::string_view text, Lines& lines) {
    text.remove_prefix(std::min(text.size(), text.find('\n') + 1));  // the heading
    while (!text.empty()) {
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      // "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
      const size_t local = line.find_first_not_of(' ', std::min(line.size(), line.find(':') + 1));
      const size_t remote_end = line.find(' ', std::min(line.size(), line.find(' ', local) + 1));
      if (local == std::string_view::npos || remote_end == std::string_view::npos) continue;
      auto it = lines.find(line.substr(local, remote_end - local));
      if (it == lines.end() || it->second) continue;
      std::string_view fields[8];  // from st on
      std::string_view rest = line.substr(remote_end);
      size_t n = 0;
      while (n < 8) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t stop = rest.find(' ');
        fields[n++] = rest.substr(0, stop);
        rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
      }
      if (n < 7) continue;
      const std::string state(fields[0]), uid(fields[4]), inode(fields[6]);
      it->second = Owner(static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16)),
                         std::strtoul(inode.c_str(), nullptr, 10),
                         static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)));
    }
  }

  std::map<std::string, File> files_;
};

}  // namespace

PeerAccount LookUpPeerAccount(const sockaddr_storage& peer, const sockaddr_storage& local) {
  auto asked = Ask(peer, local);
  if (auto* account = std::get_if<PeerAccount>(&asked)) return *account;
  const TableQuery& q = std::get<TableQuery>(asked);
  return TableRead({&q}, ProcNet()).Answer(q);
}

struct PeerAccountLookup::Query {
  TableQuery query;
  Done done;
};

PeerAccountLookup::PeerAccountLookup() = default;

PeerAccountLookup::~PeerAccountLookup() {
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  if (reader_.joinable()) {
    lock.unlock();
    reader_.join();
  }
}

std::optional<PeerAccount> PeerAccountLookup::Start(const sockaddr_storage& peer, const sockaddr_storage& local,
                                                    Done done) {
  auto asked = Ask(peer, local);
  if (auto* account = std::get_if<PeerAccount>(&asked)) return *account;
  auto query = std::make_unique<Query>(Query{std::move(std::get<TableQuery>(asked)), std::move(done)});
  {
    std::lock_guard lock(mu_);
    if (stop_) return PeerAccount{std::nullopt, "the server stops"};
    try {
      if (!reader_.joinable()) reader_ = std::thread([this] { Read(); });
      queries_.push_back(std::move(query));
      cv_.notify_one();
      return std::nullopt;
    } catch (const std::system_error&) {
      // No thread: this caller reads the tables itself.
    }
  }
  return TableRead({&query->query}, ProcNet()).Answer(query->query);
}

PeerAccount PeerAccountLookup::Wait(const sockaddr_storage& peer, const sockaddr_storage& local) {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<PeerAccount> answer;  // guarded by mu
  if (auto now = Start(peer, local, [&](const PeerAccount& a) {
        std::lock_guard lock(mu);
        answer = a;
        answered.notify_one();
      })) {
    return *now;
  }
  std::unique_lock lock(mu);
  answered.wait(lock, [&] { return answer.has_value(); });
  return *answer;
}

void PeerAccountLookup::Read() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !queries_.empty(); });
    if (stop_) break;
    // Every lookup that came before this read begins is answered by it.
    std::deque<std::unique_ptr<Query>> batch = std::exchange(queries_, {});
    lock.unlock();
    std::vector<const TableQuery*> tables;
    for (const auto& q : batch) tables.push_back(&q->query);
    const TableRead read(tables, ProcNet());
    for (const auto& q : batch) q->done(read.Answer(q->query));
    lock.lock();
  }
  std::deque<std::unique_ptr<Query>> rest = std::exchange(queries_, {});
  lock.unlock();
  for (const auto& q : rest) q->done(PeerAccount{std::nullopt, "the server stops"});
}

void SetPeerLookupForTesting(int netlink_error, const std::string& folder) {
  netlink_fault = netlink_error;
  std::lock_guard lock(proc_net_mu);
  proc_net = folder.empty() ? "/proc/net" : folder;
}

}  // namespace qor::web
