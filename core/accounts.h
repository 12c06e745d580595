// Who the accounts and groups of this machine are, for the messages and
// judgements of the folder rule (core/safe_path.h): names to show, and
// whether a group's write permission lets anyone in but one account.
// Every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace qor {

// "the account <name> (uid <n>)", or "the account with uid <n>" when no
// account has that number.
std::string DescribeAccount(uid_t uid);

// The account's name, or its number as text when it has none.
std::string AccountName(uid_t uid);

// "group <name> (gid <n>)", or "the group with gid <n>" when no group has
// that number.
std::string DescribeGroup(gid_t gid);

// Whether uid is the only account that belongs to group gid: the group's
// member list names no other account (each name is looked up, so an alias
// with the same number counts as uid) and no other account has gid as its
// primary group; and uid itself belongs to it, in either way. A group that
// no account belongs to is not private: programs that run with it (set-gid
// programs) may write what it may. A group or member that cannot be looked
// up makes the group not private. An answer is kept for 10 seconds: a
// change of the tables counts from then on.
bool GroupIsPrivateTo(gid_t gid, uid_t uid);

}  // namespace qor
