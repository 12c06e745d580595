// The fixture of the tests of the pages that run and watch transfers: an
// application folder with a logs folder, the "en-US" catalogue, an empty
// mailbox table and transfer history, and a job queue of the test's own in
// place of the program's (so a test sees every job a page queues).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/config.h"
#include "core/logger.h"
#include "support/application.h"
#include "support/folders.h"
#include "support/test_support.h"
#include "transfer/job.h"
#include "transfer/runtime.h"
#include "transfer/transfer_list.h"
#include "web/model_records.h"
#include "web/page_framework.h"

namespace qor::testing {

class RunPagesTest : public ::testing::Test {
 public:
  static web::Request Get(std::map<std::string, std::string> values) {
    web::Request r;
    r.method = "GET";
    for (auto& [k, v] : values) r.form[k].push_back(v);
    return r;
  }

  // The texts of one message list ({} when the list is absent).
  static std::vector<std::string> List(const web::PageData& data, const std::string& name) {
    const auto* list = data.messages.Get(name);
    return list ? *list : std::vector<std::string>{};
  }

  static const tmpl::Map& Records(const web::PageData& data) { return data.values.at("Records").AsMap(); }

 protected:
  void SetUp() override {
    web::RegisterModelRecords();
    app_.InstallLogger();
    {
      auto records = WriteRecords();
      appConfig.Language = "en-US";
      appConfig.LogsFolder = "$Path/Logs";
      appConfig.TransferRecords = 1000;
      appConfig.PrivateKey = "";
      appConfig.PrivateKeyPassword = "";
    }
    {
      std::lock_guard lock(appConfig.mu);
      appConfig.Mailboxes = MailboxTable{};
    }
    transferList.Clear();
    saved_queue_ = jobQueue;
    jobQueue = &queue_;
  }

  void TearDown() override {
    jobQueue = saved_queue_;
    transferList.Clear();
  }

  static std::shared_ptr<Mailbox> AddMailbox(const std::string& name) {
    auto mb = std::make_shared<Mailbox>();
    mb->Name = name;
    mb->Address = "127.0.0.1";
    mb->Port = 1;
    EXPECT_TRUE(appConfig.AddMailbox(mb).ok());
    return mb;
  }

  // The jobs queued so far, oldest first.
  std::vector<std::shared_ptr<Job>> Queued() {
    std::vector<std::shared_ptr<Job>> jobs;
    while (auto job = queue_.TryPop()) jobs.push_back(*job);
    return jobs;
  }

  ScopedApplication app_;
  JobQueue queue_{100};

 private:
  JobQueue* saved_queue_ = nullptr;
};

}  // namespace qor::testing
