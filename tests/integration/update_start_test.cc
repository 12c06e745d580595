// The start-up update check end to end: the built qor, started with
// "start", finds a package on the update server (a real sshd on port 22 of
// the update server row's address), verifies its signature and replaces
// its own files, the running program included; an altered package is
// refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/build_info.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::Exists;
using testing::KeyPair;
using testing::ReadFile;
using testing::RunQor;
using testing::RunQorWithEnv;
using testing::RunResult;
using testing::TempDir;
using testing::UpdateServerPeer;
using testing::WriteFile;

// An application folder holding a copy of the built program, the update
// server's host key and a configuration whose only mailbox is disabled (so
// start has no job and the update check runs at once).
void PrepareApp(const std::string& app, const std::string& known_hosts) {
  fs::copy_file(QOR_BINARY, app + "/qor");
  WriteFile(app + "/authorized_keys", known_hosts);
  nlohmann::json config = {
      {"authorized_keys", "$Path/authorized_keys"},
      {"mailboxes",
       {{"BANK", {{"address", "127.0.0.1"}, {"port", 1}, {"user", "acme"}, {"disabled", true}}}}},
  };
  WriteFile(app + "/config.json", config.dump(2));
}

TEST(UpdateStartTest, StartAppliesASignedPackageAndRefusesAnAlteredOne) {
  TempDir peers, keys, src, tool;
  if (const std::string why = testing::FixedPortsReason(); !why.empty()) GTEST_SKIP() << why;
  UpdateServerPeer update(peers.path(), "127.15.0.3");
  ASSERT_TRUE(update.ok()) << update.error();
  KeyPair account = testing::MakeKeyPair(keys.path(), "account", "ed25519", false, "");
  update.Authorize(account.public_line);
  const std::string sign = testing::MakeSigningKey(keys.path(), "sign"), verify = keys.Join("sign.pub");

  WriteFile(src.Join("qor"), "#!/bin/sh\necho the new version\n");
  fs::permissions(src.Join("qor"), fs::perms(0755));
  fs::create_directories(src.Join("root/html"));
  WriteFile(src.Join("root/html/index.html"), "<p>new</p>");
  RunResult built = RunQor(tool.path(), {"createupdate", "-version", appInfo.Version, "-newversion", "9.9.9",
                                         "-path", src.path(), "-output", update.root(), "-signkey", sign});
  ASSERT_EQ(built.status, 0) << built.out;

  const std::vector<std::string> env{
      "QOR_BANK_HOSTS=" + update.address() + ",127.15.11.2,127.15.11.3,127.15.11.4,127.15.11.5",
      "QOR_UPDATE_USER=" + update.user(), "QOR_UPDATE_KEY=" + account.private_path,
      "QOR_UPDATE_PUBLIC_KEY=" + verify};

  TempDir app;
  PrepareApp(app.path(), update.AuthorizedKeysLines());
  const std::string old_program = ReadFile(app.Join("qor"));
  RunResult r = RunQorWithEnv(app.path(), env, {"start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Update completed successfully, you must restart application to use new version"),
            std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(app.Join("qor")), "#!/bin/sh\necho the new version\n");
  EXPECT_EQ(fs::status(app.Join("qor")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(app.Join("root/html/index.html")).permissions(), fs::perms(0644));
  EXPECT_EQ(ReadFile(app.Join("root/html/index.html")), "<p>new</p>");
  EXPECT_FALSE(Exists(app.Join("qor.old")));
  EXPECT_TRUE(fs::is_empty(app.Join("Temp")));
  nlohmann::json saved = nlohmann::json::parse(ReadFile(app.Join("config.json")));
  EXPECT_TRUE(saved.contains("last_update_check")) << saved.dump();

  // The same package, altered on the server after it was signed.
  const std::string package = update.root() + "/v9.9.9_" + std::string(kBuildOS) + ".zip";
  WriteFile(package, ReadFile(package) + "tampered");
  TempDir other;
  PrepareApp(other.path(), update.AuthorizedKeysLines());
  r = RunQorWithEnv(other.path(), env, {"start"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Warning\tupdate not applied: package checksum does not match"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(other.Join("qor")), old_program);
  EXPECT_FALSE(Exists(other.Join("root")));
  EXPECT_TRUE(fs::is_empty(other.Join("Temp")));
}

}  // namespace
}  // namespace qor
