// The bank's server table: where the update check connects, which mailboxes
// live on the bank's hosts (and are provisioned through its portal), and the
// endpoints that the connection test probes.
//
// The five host names are a build setting: the CMake cache variable
// QOR_BANK_HOSTS gives the build default and the environment variable
// QOR_BANK_HOSTS replaces it at run time (start-up calls
// LoadBankHostsFromEnvironment). Both hold five comma-separated names, hosts
// 1 to 5: on-premises production, on-premises homologation, cloud
// production, cloud homologation, cloud development.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace qor {

// One row of the table, also used for a single ad-hoc probe target.
struct Server {
  std::string Environment;       // "On-premises" or "Cloud"
  std::string Type;              // "Production", "Homologation" or "Development"
  std::string Address;           // host name, lower case
  std::vector<std::string> IPs;  // informational; nothing reads them
  int Port = 0;
  std::string Path;      // URL path of an HTTPS probe, no leading "/" ("" for SSH rows)
  std::string Protocol;  // "SSH" or "HTTPS" in the table; probes also know "", "TLS", "HTTP"
  // Probe results, empty until a probe writes them.
  bool Connectable = false;
  std::string Received;  // start of the first reply line, at most 21 bytes
  std::string Resolved;  // "address:port" that was reached (or that the failed connect named)
};

// The process-wide table: ten rows in a fixed order (SSH and HTTPS row of
// on-premises production, on-premises homologation, cloud production, cloud
// homologation, cloud development). Rows are never added, removed or
// reordered. Only the connection test writes it (the probe-result fields,
// from one thread); everybody else reads the first seven fields, which are
// set before any other thread starts (at static initialisation and by
// LoadBankHostsFromEnvironment at start-up).
extern std::vector<Server> serverList;

// The build default of the five host names, as the CMake cache variable
// QOR_BANK_HOSTS gave it.
std::string_view BuildBankHosts();

// True when address can stand for a server in a URL or a connect call: not
// empty, and no blank, control character, "/", "@", "?", "#" or "\".
bool IsServerAddress(std::string_view address);

// Splits a QOR_BANK_HOSTS value into the five host names, each in lower
// case. Errors (nothing is returned) when the value does not hold exactly
// five comma-separated names or a name is not a server address:
//   "invalid QOR_BANK_HOSTS {<value>}: five comma-separated host names expected"
Result<std::array<std::string, 5>> ParseBankHosts(std::string_view value);

// The ten rows of the table for the five host names (hosts 1 to 5), with
// the placeholder IP addresses; probe results empty.
std::vector<Server> MakeServerList(const std::array<std::string, 5>& hosts);

// Replaces serverList by the table for value (a QOR_BANK_HOSTS text). On
// error serverList is unchanged. Call only while no other thread reads it.
Status SetBankHosts(std::string_view value);

// When the environment variable QOR_BANK_HOSTS is set and not empty, its
// value replaces the host names of serverList; a malformed value is
// returned as SetBankHosts's error and changes nothing. Unset or empty:
// nothing changes. Start-up calls it before any other thread starts.
Status LoadBankHostsFromEnvironment();

// The update server row: the first row of servers whose Environment is
// "On-premises", Type "Production" and Protocol "SSH" (exact comparisons);
// nullptr when there is none. With the built-in table it is row 0.
const Server* UpdateServerRow(const std::vector<Server>& servers = serverList);

// The bank-host test: true when address, converted to lower case, equals
// the Address of a row byte for byte (nothing trimmed, no port removed).
bool IsBankHost(std::string_view address, const std::vector<Server>& servers = serverList);

// One group of the connection test: the rows (indexes into the list given
// to ConnectionTestGroups) of one Type.
struct ServerGroup {
  std::string Type;
  std::vector<std::size_t> Rows;
};

// The groups that the connection test probes, in the order "Production",
// "Homologation", "Development"; each holds the "Cloud" rows of its type
// followed by the "On-premises" rows of its type, each part in table
// order. A type without rows gives a group with no rows.
std::vector<ServerGroup> ConnectionTestGroups(const std::vector<Server>& servers = serverList);

}  // namespace qor
