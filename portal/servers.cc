/*
 * Builds the process-wide server table from five host names: once at static initialisation from
 * the build default, and again when the environment supplies replacement names. ParseBankHosts
 * splits and validates a comma-separated list, and MakeServerList turns each host into an SSH row
 * and an HTTPS row. SetBankHosts swaps in the new table only after a successful parse. The lookup
 * helpers (UpdateServerRow, IsBankHost, ConnectionTestGroups) only scan the list they are given,
 * which is serverList by default.
 */
#include "portal/servers.h"

#include <cstdlib>

#include "core/ascii.h"
#include "core/format.h"
#include "portal/bank_hosts.h"

namespace qor {

namespace {

// Only spaces and tabs are stripped. A trailing newline or carriage return stays in the name, and
// IsServerAddress then rejects it.
std::string_view TrimBlanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Placeholder addresses from the documentation ranges (RFC 5737): one for
// each on-premises host, three for each cloud host.
const std::array<std::vector<std::string>, 5>& PlaceholderIPs() {
  // The outer index is the host index 0 to 4 that MakeServerList's rows use. The array is built on
  // the first call.
  static const std::array<std::vector<std::string>, 5> ips = {{
      {"192.0.2.10"},
      {"192.0.2.20"},
      {"198.51.100.10", "198.51.100.11", "198.51.100.12"},
      {"198.51.100.20", "198.51.100.21", "198.51.100.22"},
      {"203.0.113.10", "203.0.113.11", "203.0.113.12"},
  }};
  return ips;
}

std::vector<Server> BuildDefaultList() {
  // The compiled-in text goes through the same parser as the environment value, so both are held
  // to one set of rules.
  auto hosts = ParseBankHosts(BuildBankHosts());
  // The build refuses a malformed default, so this holds; an empty table
  // would only make every lookup fail.
  if (!hosts.ok()) return {};
  return MakeServerList(hosts.value());
}

}  // namespace

// Filled during static initialisation, before LoadBankHostsFromEnvironment gets a chance to
// replace it.
std::vector<Server> serverList = BuildDefaultList();

std::string_view BuildBankHosts() { return kBuildBankHosts; }

bool IsServerAddress(std::string_view address) {
  if (address.empty()) return false;
  for (unsigned char c : address) {
    // Rejects every byte up to and including the space, and DEL. Bytes from 0x80 upward pass, so
    // non-ASCII names are accepted unchanged.
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
      case '/':
      case '@':
      case '?':
      case '#':
      case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

Result<std::array<std::string, 5>> ParseBankHosts(std::string_view value) {
  // The message quotes the whole value, not the piece that failed.
  auto malformed = [&] {
    return Status::Error(Format(
        "invalid QOR_BANK_HOSTS {%s}: five comma-separated host names expected", value));
  };
  std::array<std::string, 5> hosts;
  std::size_t count = 0;
  std::string_view rest = value;
  // Each pass takes the text up to the next comma, or the rest when there is none. "a, b,c,d,e"
  // gives five trimmed names. "a,b,c,d,e," fails on its empty sixth piece because count is already
  // 5, and "a,,b,c,d" fails on the empty second name.
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view name = TrimBlanks(rest.substr(0, comma));
    // Count is checked before the store, so a sixth name can never write past the array.
    if (count == hosts.size() || !IsServerAddress(name)) return malformed();
    hosts[count++] = AsciiLower(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Catches lists that run out early: "a,b" reaches the end with count 2.
  if (count != hosts.size()) return malformed();
  return hosts;
}

std::vector<Server> MakeServerList(const std::array<std::string, 5>& hosts) {
  struct Row {
    const char* environment;
    const char* type;
    int host;
  };
  static const Row kRows[] = {
      {"On-premises", "Production", 0},
      {"On-premises", "Homologation", 1},
      {"Cloud", "Production", 2},
      {"Cloud", "Homologation", 3},
      {"Cloud", "Development", 4},
  };
  std::vector<Server> list;
  for (const Row& row : kRows) {
    const bool on_premises = std::string_view(row.environment) == "On-premises";
    Server ssh;
    ssh.Environment = row.environment;
    ssh.Type = row.type;
    ssh.Address = hosts[row.host];
    ssh.IPs = PlaceholderIPs()[row.host];
    ssh.Port = 22;
    ssh.Protocol = "SSH";
    // The HTTPS row is a copy of the SSH row, so both share environment, type, address and IPs.
    // Pushing SSH then HTTPS for each of the five rows gives the ten-row order that other code
    // relies on.
    Server https = ssh;
    https.Port = 443;
    https.Path = on_premises ? "mft/index.html" : "index.html";
    https.Protocol = "HTTPS";
    list.push_back(std::move(ssh));
    list.push_back(std::move(https));
  }
  return list;
}

Status SetBankHosts(std::string_view value) {
  auto hosts = ParseBankHosts(value);
  if (!hosts.ok()) return hosts.status();
  // Assigned only after a successful parse, so a bad value leaves the previous table in place.
  serverList = MakeServerList(hosts.value());
  return Status::OK();
}

Status LoadBankHostsFromEnvironment() {
  const char* value = std::getenv("QOR_BANK_HOSTS");
  // Empty counts as unset, as for the other QOR_ variables.
  if (value == nullptr || *value == '\0') return Status::OK();
  return SetBankHosts(value);
}

const Server* UpdateServerRow(const std::vector<Server>& servers) {
  for (const Server& s : servers) {
    // Case-sensitive comparison of all three fields, so a row spelled differently is never picked.
    if (s.Environment == "On-premises" && s.Type == "Production" && s.Protocol == "SSH") return &s;
  }
  return nullptr;
}

bool IsBankHost(std::string_view address, const std::vector<Server>& servers) {
  // Only the argument is lowered. Table addresses are already lower case when they came through
  // ParseBankHosts.
  const std::string lower = AsciiLower(address);
  for (const Server& s : servers) {
    if (s.Address == lower) return true;
  }
  return false;
}

std::vector<ServerGroup> ConnectionTestGroups(const std::vector<Server>& servers) {
  std::vector<ServerGroup> groups;
  // Types form the outer loop and "Cloud" comes before "On-premises". With the built-in table this
  // gives Production {4,5,0,1}, Homologation {6,7,2,3} and Development {8,9}.
  for (const char* type : {"Production", "Homologation", "Development"}) {
    ServerGroup group{type, {}};
    for (const char* environment : {"Cloud", "On-premises"}) {
      for (std::size_t i = 0; i < servers.size(); ++i) {
        if (servers[i].Type == type && servers[i].Environment == environment) group.Rows.push_back(i);
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace qor
