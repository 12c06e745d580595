// A user whose own group may write what they make (a private group and the
// umask 002, as many systems set up their users) installs qor in their home
// and uses folders made there, while folders that a group of other accounts
// may write stay refused. The built qor, run as that user, whom only this
// test's child process knows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/build_info.h"
#include "support/account_tables.h"
#include "support/test_support.h"

namespace qor {
namespace {

using testing::RunProgram;
using testing::TempDir;

constexpr uid_t kAlice = 2901;
constexpr gid_t kTeam = 2905;

const testing::AddedAccounts kAccounts{
    "alice:x:2901:2901::/nonexistent:/bin/sh\n"
    "bob:x:2902:2902::/nonexistent:/bin/sh\n",
    "alice:x:2901:\n"
    "bob:x:2902:\n"
    "team:x:2905:alice,bob\n"};

TEST(PrivateGroupTest, AUserWithAPrivateGroupInstallsAndUsesQorInTheirHome) {
  const testing::Account* nobody = testing::Nobody();
  if (nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string home = top.Join("alice"), team = top.Join("team"), nogroup = top.Join("nogroup");
  ASSERT_EQ(::mkdir(home.c_str(), 0750), 0);
  ASSERT_EQ(::chown(home.c_str(), kAlice, kAlice), 0);
  for (const auto& [folder, gid] : {std::pair{team, kTeam}, std::pair{nogroup, nobody->gid}}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0775), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  }
  const std::string build = home + "/qor/build", qor = build + "/qor";

  std::optional<std::string> out = testing::OutputWithAccounts(kAccounts, kAlice, kAlice, 002, [&] {
    // What a clone and a build leave: folders and a program that the
    // user's group may write.
    std::filesystem::create_directories(build);
    std::filesystem::copy_file(QOR_BINARY, qor);
    ::chmod(qor.c_str(), 0775);
    std::filesystem::create_directories(home + "/bank/out");
    std::filesystem::create_directories(home + "/bank/in");
    std::string log;
    auto run = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv{qor};
      argv.insert(argv.end(), args.begin(), args.end());
      testing::RunResult r = RunProgram(argv);
      log += std::to_string(r.status) + " " + r.out;
    };
    run({"version"});
    run({"mailbox", "-name", "BANK", "-address", "127.0.0.1"});
    run({"sendfolder", "-mailbox", "BANK", "-local", home + "/bank/out", "-remote", "/upload"});
    run({"receivefolder", "-mailbox", "BANK", "-local", home + "/bank/in", "-remote", "/download"});
    run({"sendfolder", "-mailbox", "BANK", "-local", team + "/out", "-remote", "/team"});
    run({"sendfolder", "-mailbox", "BANK", "-local", nogroup + "/out", "-remote", "/nogroup"});
    return log;
  });
  if (!out) GTEST_SKIP() << "needs root and mount namespaces";
  auto refused = [](const std::string& folder, const std::string& group) {
    return "1 folder {" + folder + "/out} is refused: the accounts of group " + group + " may rename entries in {" +
           folder + "} (writable by its group, no sticky bit); to mend: chmod g-w " + folder + "\n";
  };
  const std::string version = std::string("qor-") + kProgramVersion + "-" + kBuildArch + "-" + kBuildOS + "\n";
  EXPECT_EQ(*out, "0 " + version + "0 0 0 " + refused(team, "team (gid 2905)") +
                      refused(nogroup, "nogroup (gid " + std::to_string(nobody->gid) + ")"));
  for (const char* folder : {"Logs", "Temp", "Keys"}) {
    struct stat st;
    ASSERT_EQ(::stat((build + "/" + folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, kAlice) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  const std::string config = testing::ReadFile(build + "/config.json");
  EXPECT_NE(config.find(home + "/bank/out"), std::string::npos) << config;
  EXPECT_NE(config.find(home + "/bank/in"), std::string::npos) << config;
  EXPECT_EQ(config.find(team), std::string::npos) << config;
}

}  // namespace
}  // namespace qor
