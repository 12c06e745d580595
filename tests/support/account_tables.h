// Accounts and groups of a test's own, for what depends on who belongs to
// which group: a user with a private group, a team group of two. The
// machine's tables are never changed: a forked child sees them, with the
// test's lines added, in a mount namespace of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace qor::testing {

// Lines added to the machine's /etc/passwd and /etc/group.
struct AddedAccounts {
  std::string passwd;
  std::string group;
};

// Runs body in a forked child that sees the machine's account and group
// tables with added's lines at their end, as account uid with primary
// group gid (and no other group) under the umask mask; returns what body
// returned. nullopt when this cannot be set up (it needs root and mount
// namespaces) or the child failed; an exception in body is a failure. The
// child ends with _exit on every path.
std::optional<std::string> OutputWithAccounts(const AddedAccounts& added, uid_t uid, gid_t gid, mode_t mask,
                                              const std::function<std::string()>& body);

}  // namespace qor::testing
