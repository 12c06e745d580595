// Folder paths that another account can make lead elsewhere, in each of
// the ways the folder rule refuses: for tests that show a place which takes
// a folder refusing it before anything is made. The other account is
// Nobody(), a member of its own group.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qor::testing {

struct AttackedFolder {
  const char* what;
  std::string path;    // a folder that does not exist yet
  std::string reason;  // the refusal after "folder {<path>} is refused: "
  std::string landed;  // where the folder would be made if path were used
};

class AttackedFolders {
 public:
  AttackedFolders() {
    nobody_ = Nobody();
    if (nobody_ == nullptr) return;
    const std::string t = dir_.path();
    const std::string account = AccountText(nobody_->uid), group = GroupText(nobody_->gid);
    ok_ = ::chmod(t.c_str(), 0755) == 0 && Folder("theirs", 0755, nobody_->uid, nobody_->gid) &&
          Folder("group", 0775, 0, nobody_->gid) && Folder("sticky", 01777, 0, 0) &&
          Folder("sticky/taken", 0755, nobody_->uid, nobody_->gid) && Folder("safe", 0755, 0, 0) &&
          ::symlink("../group", (t + "/safe/relative").c_str()) == 0 &&
          ::symlink((t + "/theirs").c_str(), (t + "/safe/absolute").c_str()) == 0;
    const std::string owned = "{" + t + "/theirs} belongs to " + account + ", which may rename its entries";
    const std::string writable = "the accounts of " + group + " may rename entries in {" + t +
                                 "/group} (writable by its group, no sticky bit); to mend: chmod g-w " + t + "/group";
    cases_ = {
        {"owned by another account", t + "/theirs/new", owned, t + "/theirs/new"},
        {"writable by its group", t + "/group/new", writable, t + "/group/new"},
        {"another's entry in a sticky folder", t + "/sticky/taken/new",
         "{" + t + "/sticky/taken} in the shared folder {" + t + "/sticky} belongs to " + account,
         t + "/sticky/taken/new"},
        {"link with a relative target", t + "/safe/relative/new", writable, t + "/group/new"},
        {"link with an absolute target", t + "/safe/absolute/new", owned, t + "/theirs/new"},
    };
  }

  // How refusals name an account and a group.
  static std::string AccountText(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return "the account " + std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  static std::string GroupText(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return "group " + std::string(gr->gr_name) + " (gid " + std::to_string(gid) + ")";
  }

  // False without root and the other account: the test then skips.
  bool ok() const { return ok_; }
  const std::vector<AttackedFolder>& cases() const { return cases_; }
  const Account& other() const { return *nobody_; }

 private:
  bool Folder(const std::string& name, mode_t mode, uid_t owner, gid_t group) {
    const std::string path = dir_.Join(name);
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 &&
           ::chown(path.c_str(), owner, group) == 0;
  }

  TempDir dir_;
  const Account* nobody_ = nullptr;
  bool ok_ = false;
  std::vector<AttackedFolder> cases_;
};

}  // namespace qor::testing
