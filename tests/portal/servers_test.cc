// The bank's server table: rows, host names from the build or the
// environment, the update server row, the bank-host test and the groups of
// the connection test.
#include "portal/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor {
namespace {

const char kHosts[] = "h1.test,h2.test,h3.test,h4.test,h5.test";

std::vector<Server> TestList() { return MakeServerList(ParseBankHosts(kHosts).value()); }

TEST(ServersTest, TenRowsInTheirOrder) {
  struct Row {
    const char *environment, *type, *address;
    int port;
    const char *path, *protocol;
    size_t ips;
  };
  const Row want[] = {
      {"On-premises", "Production", "h1.test", 22, "", "SSH", 1},
      {"On-premises", "Production", "h1.test", 443, "mft/index.html", "HTTPS", 1},
      {"On-premises", "Homologation", "h2.test", 22, "", "SSH", 1},
      {"On-premises", "Homologation", "h2.test", 443, "mft/index.html", "HTTPS", 1},
      {"Cloud", "Production", "h3.test", 22, "", "SSH", 3},
      {"Cloud", "Production", "h3.test", 443, "index.html", "HTTPS", 3},
      {"Cloud", "Homologation", "h4.test", 22, "", "SSH", 3},
      {"Cloud", "Homologation", "h4.test", 443, "index.html", "HTTPS", 3},
      {"Cloud", "Development", "h5.test", 22, "", "SSH", 3},
      {"Cloud", "Development", "h5.test", 443, "index.html", "HTTPS", 3},
  };
  auto list = TestList();
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].Environment, want[i].environment);
    EXPECT_EQ(list[i].Type, want[i].type);
    EXPECT_EQ(list[i].Address, want[i].address);
    EXPECT_EQ(list[i].Port, want[i].port);
    EXPECT_EQ(list[i].Path, want[i].path);
    EXPECT_EQ(list[i].Protocol, want[i].protocol);
    EXPECT_EQ(list[i].IPs.size(), want[i].ips);
    EXPECT_FALSE(list[i].Connectable);
    EXPECT_EQ(list[i].Received, "");
    EXPECT_EQ(list[i].Resolved, "");
  }
  // The SSH and HTTPS rows of one host carry the same addresses.
  for (size_t i = 0; i < list.size(); i += 2) EXPECT_EQ(list[i].IPs, list[i + 1].IPs);
}

TEST(ServersTest, BuildDefaultIsTheProcessTable) {
  auto hosts = ParseBankHosts(BuildBankHosts());
  ASSERT_TRUE(hosts.ok()) << hosts.message();
  auto list = MakeServerList(hosts.value());
  ASSERT_EQ(serverList.size(), 10u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(serverList[i].Address, list[i].Address);
}

TEST(ServersTest, ParseBankHosts) {
  struct Case {
    const char* value;
    const char* first;  // host 1 after parsing; nullptr: refused
  };
  const Case cases[] = {
      {"a,b,c,d,e", "a"},
      {"127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6", "127.0.0.2"},
      {"MFT.Bank.Example,b,c,d,e", "mft.bank.example"},  // stored in lower case
      {" a , b,c,d,e", "a"},                             // blanks around names go
      {"a,b,c,d", nullptr},                              // four names
      {"a,b,c,d,e,f", nullptr},                          // six names
      {"a,b,c,d,e,", nullptr},                           // trailing comma: an empty sixth
      {"a,,c,d,e", nullptr},                             // an empty name
      {"a, ,c,d,e", nullptr},                            // a blank name
      {"", nullptr},
      {"a b,b,c,d,e", nullptr},       // a blank inside a name
      {"a/x,b,c,d,e", nullptr},       // would change a URL's path
      {"u@a,b,c,d,e", nullptr},       // would add URL credentials
      {"a?x,b,c,d,e", nullptr},
      {"a#x,b,c,d,e", nullptr},
      {"a\\x,b,c,d,e", nullptr},
      {"a\nx,b,c,d,e", nullptr},      // a control character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto hosts = ParseBankHosts(c.value);
    if (c.first == nullptr) {
      ASSERT_FALSE(hosts.ok());
      EXPECT_EQ(hosts.message(), std::string("invalid QOR_BANK_HOSTS {") + c.value +
                                     "}: five comma-separated host names expected");
    } else {
      ASSERT_TRUE(hosts.ok()) << hosts.message();
      EXPECT_EQ(hosts.value()[0], c.first);
    }
  }
}

TEST(ServersTest, SetBankHostsKeepsTheTableOnError) {
  const std::vector<Server> saved = serverList;
  ASSERT_TRUE(SetBankHosts("a,b,c,d,e").ok());
  EXPECT_EQ(serverList[0].Address, "a");
  EXPECT_EQ(serverList[9].Address, "e");
  EXPECT_FALSE(SetBankHosts("x,y").ok());
  EXPECT_EQ(serverList[0].Address, "a");
  serverList = saved;
}

TEST(ServersTest, UpdateServerRowIsTheFirstOnPremisesProductionSsh) {
  auto list = TestList();
  EXPECT_EQ(UpdateServerRow(list), &list[0]);  // row 1 shares the host, row 0 wins
  list[0].Protocol = "ssh";                    // comparisons are exact
  EXPECT_EQ(UpdateServerRow(list), nullptr);
}

TEST(ServersTest, BankHostTest) {
  auto list = TestList();
  struct Case {
    const char* address;
    bool bank;
  };
  const Case cases[] = {
      {"h3.test", true},
      {"H3.TEST", true},    // letter case does not matter
      {"H3.Test", true},
      {"h5.test", true},
      {"h3.test:22", false},  // no port is removed
      {"h3.test.", false},    // nor a trailing dot
      {" h3.test", false},    // nor blanks
      {"h3.test ", false},
      {"test", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBankHost(c.address, list), c.bank) << c.address;
}

TEST(ServersTest, ConnectionTestGroupsCloudFirstInTableOrder) {
  auto groups = ConnectionTestGroups(TestList());
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].Type, "Production");
  EXPECT_EQ(groups[0].Rows, (std::vector<size_t>{4, 5, 0, 1}));
  EXPECT_EQ(groups[1].Type, "Homologation");
  EXPECT_EQ(groups[1].Rows, (std::vector<size_t>{6, 7, 2, 3}));
  EXPECT_EQ(groups[2].Type, "Development");
  EXPECT_EQ(groups[2].Rows, (std::vector<size_t>{8, 9}));

  // A type without rows still gives its (empty) group.
  const auto all = TestList();
  std::vector<Server> only_cloud_production(all.begin() + 4, all.begin() + 6);
  groups = ConnectionTestGroups(only_cloud_production);
  EXPECT_EQ(groups[0].Rows, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(groups[1].Rows.empty());
  EXPECT_TRUE(groups[2].Rows.empty());
}

}  // namespace
}  // namespace qor
