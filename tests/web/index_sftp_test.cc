// The mailbox list's folder look-up against a real SFTP server (a mailbox
// that is not on one of the bank's hosts is listed over SFTP).
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/crypt.h"
#include "run_fixture.h"
#include "support/peers.h"
#include "web/run_pages.h"

namespace qor::testing {
namespace {

class IndexSftpTest : public RunPagesTest {};

// The server's root holds three folders under box, and the look-up takes only REMESSA as an upload
// folder and RETORNO as a download folder, leaving "other" out. A second run then finds both
// already configured.
TEST_F(IndexSftpTest, FolderLookUpAddsNewFoldersOnce) {
  TempDir peer_dir;
  AsyncsshPeer server(peer_dir.path(), AsyncsshMode::kSftp, "acme", "secret");
  ASSERT_TRUE(server.ok()) << server.error();
  for (const char* folder : {"box/REMESSA", "box/RETORNO", "box/other"}) {
    std::filesystem::create_directories(server.root() + "/" + folder);
  }
  const KeyPair key = MakeKeyPair(app_.path(), "client", "rsa", true, "");
  WriteFile(app_.Join("known_hosts"), "");
  {
    // Configuration changes are made while the object WriteRecords returns is alive, and the
    // braces end it before the page runs.
    auto records = WriteRecords();
    appConfig.PrivateKey = key.private_path;
    appConfig.AuthorizedKeys = app_.Join("known_hosts");
  }
  auto mb = AddMailbox("ACME");
  {
    // The mailbox keeps its password encrypted with MachineKey; the dereference assumes Encrypt
    // succeeded.
    const std::string password = *Encrypt("secret", MachineKey());
    auto records = WriteRecords();
    mb->Port = server.port();
    mb->User = "acme";
    mb->Password = password;
    mb->PasswordAuthentication = true;
  }

  // The op "auto" with mid "ACME" asks the index page to look up that mailbox's folders.
  web::PageData data = web::IndexPage(Get({{"op", "auto"}, {"mid", "ACME"}})).data;
  EXPECT_EQ(List(data, "Success"),
            std::vector<std::string>{
                "Configuration completed successfully: 1 new upload folder and 1 new download folder."});
  EXPECT_FALSE(data.messages.Has("Errors"));
  {
    auto records = ReadRecords();
    ASSERT_EQ(mb->SendFolders.size(), 1u);
    // Remote paths come back absolute from the server's root.
    EXPECT_EQ(mb->SendFolders[0]->Remote, "/box/REMESSA");
    ASSERT_EQ(mb->ReceiveFolders.size(), 1u);
    EXPECT_EQ(mb->ReceiveFolders[0]->Remote, "/box/RETORNO");
  }
  // The successful look-up saved the configuration to config.json.
  EXPECT_TRUE(Exists(app_.Join("config.json")));

  data = web::IndexPage(Get({{"op", "auto"}, {"mid", "ACME"}})).data;
  EXPECT_EQ(List(data, "Success"), std::vector<std::string>{"There are no new folders to set up."});

  // A refused login is the look-up's error, with the mailbox's name.
  {
    // The server accepts only "secret" for "acme", so this encrypted wrong password makes the
    // login fail.
    const std::string wrong = *Encrypt("wrong", MachineKey());
    auto records = WriteRecords();
    mb->Password = wrong;
  }
  data = web::IndexPage(Get({{"op", "auto"}, {"mid", "ACME"}})).data;
  auto errors = List(data, "Errors");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 checks only that the message starts with this text.
  EXPECT_EQ(errors[0].rfind("Could not configure box {ACME}. Error: SSH negotiation failed.", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace qor::testing
