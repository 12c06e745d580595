#include "core/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/format.h"

namespace qor {
namespace {

// Room for one entry of the account or group database; grown on ERANGE.
constexpr size_t kEntryRoom = 16384;

bool FindAccount(uid_t uid, std::string* name) {
  std::vector<char> buf(kEntryRoom);
  passwd pw{}, *found = nullptr;
  int err;
  while ((err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (err != 0 || found == nullptr) return false;
  *name = found->pw_name;
  return true;
}

bool FindAccountNamed(const char* name, uid_t* uid) {
  std::vector<char> buf(kEntryRoom);
  passwd pw{}, *found = nullptr;
  int err;
  while ((err = getpwnam_r(name, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (err != 0 || found == nullptr) return false;
  *uid = found->pw_uid;
  return true;
}

// The enumeration of the account database keeps its place in the C
// library, for the whole process: one walk at a time.
std::mutex enumeration;

// Whether any account other than uid has gid as its primary group; *self
// tells whether uid has. An enumeration that fails counts as "another".
bool OthersHavePrimaryGroup(gid_t gid, uid_t uid, bool* self) {
  std::lock_guard l(enumeration);
  std::vector<char> buf(kEntryRoom);
  bool others = false;
  setpwent();
  while (true) {
    passwd pw{}, *found = nullptr;
    const int err = getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (err == ERANGE) {
      // The entry is read again with more room.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == ENOENT || (err == 0 && found == nullptr)) break;
    if (err != 0) {
      others = true;
      break;
    }
    if (found->pw_gid != gid) continue;
    if (found->pw_uid == uid) {
      *self = true;
    } else {
      others = true;
      break;
    }
  }
  endpwent();
  return others;
}

}  // namespace

std::string AccountName(uid_t uid) {
  std::string name;
  if (FindAccount(uid, &name)) return name;
  return Format("%d", static_cast<int64_t>(uid));
}

std::string DescribeAccount(uid_t uid) {
  std::string name;
  if (FindAccount(uid, &name)) return Format("the account %s (uid %d)", name, static_cast<int64_t>(uid));
  return Format("the account with uid %d", static_cast<int64_t>(uid));
}

std::string DescribeGroup(gid_t gid) {
  std::vector<char> buf(kEntryRoom);
  group gr{}, *found = nullptr;
  int err;
  while ((err = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (err != 0 || found == nullptr) return Format("the group with gid %d", static_cast<int64_t>(gid));
  return Format("group %s (gid %d)", found->gr_name, static_cast<int64_t>(gid));
}

namespace {

// Whether gid is private to uid, read from the tables now.
bool ReadGroupIsPrivateTo(gid_t gid, uid_t uid) {
  std::vector<char> buf(kEntryRoom);
  group gr{}, *found = nullptr;
  int err;
  while ((err = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (err != 0 || found == nullptr) return false;
  bool member = false;
  for (char** m = found->gr_mem; m != nullptr && *m != nullptr; ++m) {
    uid_t listed;
    if (!FindAccountNamed(*m, &listed) || listed != uid) return false;
    member = true;
  }
  if (OthersHavePrimaryGroup(gid, uid, &member)) return false;
  return member;
}

// The tables change seldom, and the folder rule asks about the same few
// groups again and again (for every file moved to a backup folder below a
// home whose group may write): an answer is kept this long before the
// tables are read again.
constexpr auto kAnswerLife = std::chrono::seconds(10);

struct Answer {
  gid_t gid;
  uid_t uid;
  bool is_private;
  std::chrono::steady_clock::time_point read;
};
std::mutex answers_mu;
std::vector<Answer> answers;  // guarded by answers_mu; one per group and owner asked about

}  // namespace

bool GroupIsPrivateTo(gid_t gid, uid_t uid) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(answers_mu);
    for (const Answer& a : answers) {
      if (a.gid == gid && a.uid == uid && now - a.read < kAnswerLife) return a.is_private;
    }
  }
  // Read without the lock: the tables may take a while (a directory
  // service); two threads asking at once both read them.
  const bool is_private = ReadGroupIsPrivateTo(gid, uid);
  std::lock_guard l(answers_mu);
  auto it = std::find_if(answers.begin(), answers.end(), [&](const Answer& a) { return a.gid == gid && a.uid == uid; });
  if (it == answers.end()) {
    answers.push_back({gid, uid, is_private, now});
  } else {
    *it = {gid, uid, is_private, now};
  }
  return is_private;
}

}  // namespace qor
