// The numbers of the transfers that a job carries ready-made.
#include <filesystem>

#include "engine_fixture.h"
#include "transfer/listing.h"

namespace qor {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::SshdPeer;
using testing::WriteFile;

class ListingTest : public testing::EngineTest {};

// A job that carries its transfers (a manual send) numbers them when it
// takes its process number: one whose server is down still shows real
// numbers, not 0-0.
TEST_F(ListingTest, GivenTransfersAreNumberedBeforeTheSessionOpens) {
  StartEngine(1);
  const int closed_port = testing::FreePort();
  auto mb = KeyMailbox("DOWN", closed_port, "u", 1);
  AddSend(*mb, "$Path/out", "/in");
  WriteFile(app_.Join("a.txt"), "a");
  auto job = std::make_shared<Job>();
  job->mailbox = mb;
  job->manual = true;
  std::vector<std::shared_ptr<Transfer>> given;
  for (const char* name : {"a.txt", "b.txt"}) {
    auto t = std::make_shared<Transfer>();
    t->Mailbox = mb;
    t->Local = app_.Join(name);
    t->Remote = std::string("/in/") + name;
    job->AddTransfer(t);
    given.push_back(t);
  }
  Run(job);

  EXPECT_EQ(job->Result(), 1);
  ASSERT_GT(given[0]->Number().ProcessID, 0);
  for (size_t k = 0; k < given.size(); ++k) {
    EXPECT_EQ(given[k]->Number().ProcessID, given[0]->Number().ProcessID);
    EXPECT_EQ(given[k]->Number().TransferID, static_cast<int64_t>(k + 1));
    EXPECT_EQ(given[k]->Status(), 1);
  }
  auto json = given[1]->JSON();
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"transfer_id\":\"" + std::to_string(given[0]->Number().ProcessID) + "-2\""),
            std::string::npos)
      << *json;
}

}  // namespace
}  // namespace qor
