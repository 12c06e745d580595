// The fixture of the provisioning and set-up tests: an application folder,
// the process configuration reset around each test, and a trusted HTTPS
// portal on a 127.x address that becomes bank host 1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "crypto/crypt.h"
#include "support/application.h"
#include "support/peers.h"
#include "support/test_support.h"
#include "portal/servers.h"

namespace qor::testing {

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_servers_ = serverList;
    {
      std::lock_guard lock(appConfig.mu);
      appConfig.Mailboxes = MailboxTable{};
    }
    auto records = WriteRecords();
    appConfig.Language = "en-US";
    appConfig.FirstExecution = true;
    appConfig.KeysFolder = "$Path/Keys";
    appConfig.PrivateKey = "";
    appConfig.PrivateKeyPassword = "";
    appConfig.AuthorizedKeys = "";
  }
  void TearDown() override {
    {
      std::lock_guard lock(appConfig.mu);
      appConfig.Mailboxes = MailboxTable{};
    }
    serverList = saved_servers_;
    unsetenv("SSL_CERT_FILE");
  }

  // A portal on address:443 that the program trusts, accepting user and
  // password; address becomes bank host 1. Only root may listen there: a
  // test that starts it skips first where FixedPortsReason() says why not.
  // With fixed_port_ false, it listens on a port of the system's choice
  // instead (portal.port()).
  PortalPeer& StartPortal(const std::string& address, const std::string& user,
                          const std::string& password) {
    EXPECT_TRUE(SetBankHosts(address + ",h2.test,h3.test,h4.test,h5.test").ok());
    certs_ = MakeTestCertificates(certs_dir_.path(), "IP:" + address);
    setenv("SSL_CERT_FILE", certs_.ca_cert.c_str(), 1);
    portal_ = std::make_unique<PortalPeer>(peer_dir_.path(), address, certs_, user, password, fixed_port_ ? 443 : 0);
    EXPECT_TRUE(portal_->ok()) << portal_->error();
    return *portal_;
  }

  static std::shared_ptr<Mailbox> NewMailbox(const std::string& name, const std::string& address,
                                             const std::string& user, const std::string& password) {
    auto mb = std::make_shared<Mailbox>();
    mb->Name = name;
    mb->Address = address;
    mb->Port = 22;
    mb->User = user;
    if (!password.empty()) mb->Password = Encrypt(password, MachineKey()).value();
    EXPECT_TRUE(appConfig.AddMailbox(mb).ok());
    return mb;
  }

  // The portal listens where the program looks for it, port 443; a test of
  // a client that can be told the port sets this false in its constructor.
  bool fixed_port_ = true;
  ScopedApplication app_;
  TempDir certs_dir_, peer_dir_;
  TestCertificates certs_;
  std::unique_ptr<PortalPeer> portal_;

 private:
  std::vector<Server> saved_servers_;
};

}  // namespace qor::testing
