#include "cli/start_command.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "core/app.h"
#include "core/app_lock.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "core/unicode.h"
#include "transfer/runtime.h"
#include "transfer/service.h"
#include "update/updater.h"
#include "web/http_manager.h"
#include "web/token_file.h"

namespace qor {

namespace {

// The mailbox's name as messages show it (VisibleText).
std::string NameOf(const Mailbox& mailbox) {
  std::string name;
  {
    auto l = ReadRecords();
    name = mailbox.Name;
  }
  return VisibleText(name);
}

// The mailboxes that mailboxes names, in order, each once, or every
// mailbox when it is empty. An unknown name ends the process. A name given
// twice ("B7;B7") runs once: a second job of the same mailbox would find
// it not due, just run, and wait a whole interval without a word.
std::vector<std::shared_ptr<Mailbox>> Candidates(const std::string& mailboxes) {
  std::vector<std::shared_ptr<Mailbox>> out;
  if (mailboxes.empty()) {
    std::lock_guard lock(appConfig.mu);
    if (appConfig.Mailboxes) {
      for (const auto& [name, mailbox] : *appConfig.Mailboxes) {
        if (mailbox) out.push_back(mailbox);
      }
    }
    return out;
  }
  // Every piece counts, the empty ones too: "A;" names A and "".
  size_t from = 0;
  for (;;) {
    size_t semicolon = mailboxes.find(';', from);
    std::string_view piece = std::string_view(mailboxes).substr(
        from, semicolon == std::string::npos ? std::string::npos : semicolon - from);
    std::string name = MailboxName(piece);
    auto mailbox = appConfig.Mailbox(name);
    if (!mailbox.ok()) logger.LogFatalf("Mailbox {%s} not found", VisibleText(name));
    if (std::find(out.begin(), out.end(), mailbox.value()) == out.end()) out.push_back(mailbox.value());
    if (semicolon == std::string::npos) break;
    from = semicolon + 1;
  }
  return out;
}

// The end of a run that a stop signal ended, once its transfers ended or
// were cut: the configurator's address goes with the process, and the status
// is 1 whatever was logged: a stopped run did not do all that it was asked
// to, even when it was stopped before its jobs ran.
void EndAfterStopSignal() {
  web::RemoveTokenFile();
  ExitNow(1);
}

// A scheduled run of a mailbox that is not due waits for it without a
// word from the transfers: the user is told what the run waits for.
void SayWhenNotDue(const Mailbox& mailbox) {
  if (mailbox.IsReadyForExecution()) return;
  std::string name, due;
  int64_t interval;
  {
    auto l = ReadRecords();
    if (!mailbox.LastConnection) return;
    name = VisibleText(mailbox.Name);
    interval = mailbox.ConnectionInterval;
    due = mailbox.LastConnection->Value.Add(Minutes(interval)).Format(kDateTimeLayout);
  }
  logger.Printf(
      "Mailbox {%s} is not due: waiting until %s (connection interval of %d minutes after the last connection)",
      name, due, interval);
}

// The update check runs beside the jobs, except in a dry run, which changes
// nothing. Without the service: waits for count jobs, then closes both
// queues, which ends the managers once they are idle, and waits for the
// check. As a service: queues every finished scheduled job again, for
// ever.
void Completion(bool daemon, bool test, size_t count) {
  std::optional<UpdateCheckBeside> check;
  if (!test) check.emplace();
  if (!daemon) {
    for (size_t received = 0; received < count; ++received) {
      if (!jobDone->Pop()) break;
    }
    jobQueue->Close();
    jobDone->Close();
    if (check) check->Wait();
    return;
  }
  ServeFinishedJobs(*jobDone, *jobQueue, NextServiceJob);
}

}  // namespace

std::shared_ptr<Job> NextServiceJob(const Job& finished) {
  if (!finished.mailbox || finished.mailbox->deleted || finished.test || finished.manual) return nullptr;
  return NewScheduledJob(finished.mailbox, finished.done);
}

void Start(const std::string& mailboxes, const std::string& batch, bool test, bool daemon) {
  if (test) daemon = false;
  // From here a signal lets the running transfers end (or cuts them, each
  // logged) instead of killing the process in the middle of a file.
  if (Status s = StopOnSignal(kStopGrace, EndAfterStopSignal); !s.ok()) logger.LogWarning(s.message());

  std::vector<std::shared_ptr<Job>> jobs;
  if (!batch.empty()) {
    auto table = LoadBatch(batch);
    if (!table.ok()) logger.Fatal(table.message());
    for (BatchEntry& entry : table.value()) {
      // The batch asked for these transfers: a mailbox that cannot run
      // them fails the run.
      if (!test && !entry.mailbox->IsAbleForExecution()) {
        logger.LogErrorf("Mailbox {%s} is not able for execution", NameOf(*entry.mailbox));
        continue;
      }
      auto job = std::make_shared<Job>();
      job->mailbox = entry.mailbox;
      job->manual = true;
      job->test = test;
      for (auto& t : entry.transfers) {
        // A dry run must not move the files the batch names: its transfers
        // are test transfers, which the agents only log.
        t->Test = test;
        job->AddTransfer(std::move(t));
      }
      jobs.push_back(std::move(job));
    }
    daemon = false;
  } else {
    for (std::shared_ptr<Mailbox>& mailbox : Candidates(mailboxes)) {
      if (!daemon && !mailbox->IsAbleForExecution()) {
        logger.LogWarningf("Mailbox {%s} is not able for execution", NameOf(*mailbox));
        continue;
      }
      if (!daemon && !test) SayWhenNotDue(*mailbox);
      auto job = NewScheduledJob(std::move(mailbox), nullptr);
      job->test = test;
      jobs.push_back(std::move(job));
    }
  }

  jobDone = new JobQueue(kJobDoneCapacity);
  if (daemon) {
    // The configurator runs beside the service on a thread of its own; its
    // pages may queue jobs for new mailboxes, so it starts after jobDone and
    // daemonMode are set. When it stops (logoff, or it cannot listen) the
    // transfers go on.
    daemonMode = true;
    // Whoever finds the folder taken is told to use this configurator.
    DescribeApplicationFolderOwner("qor start -daemon", true);
    std::string address;
    int64_t port;
    {
      auto l = ReadRecords();
      address = appConfig.HTTPConfigAddress;
      port = appConfig.HTTPConfigPort;
    }
    try {
      // Detached: nothing waits for it. The service runs until a signal
      // ends the process, and the configurator may stop long before.
      std::thread(web::StartHTTPConfig, address, port).detach();
    } catch (const std::system_error& e) {
      logger.LogErrorf("Unable to start HTTP manager. Error: %s", e.what());
    }
  }

  for (std::shared_ptr<Job>& job : jobs) {
    job->done = jobDone;
    jobQueue->Push(std::move(job));
  }

  std::thread completion;
  try {
    completion = std::thread(Completion, daemon, test, jobs.size());
  } catch (const std::system_error& e) {
    logger.LogFatalf("unable to start the completion thread. Error: %s", e.what());
  }
  completion.join();
}

void processStart(const Args& args) {
  FlagSet fs("start");
  std::string& mailbox = fs.String("mailbox", "", "mailboxes names separated by ;");
  bool& daemon = fs.Bool("daemon", false, "run as a daemon");
  std::string& batch = fs.String("batch", "", "path to file with transfer commands");
  bool& test = fs.Bool("test", false, "test connection and list folders");
  fs.Parse(args);

  if (fs.Given("batch") && batch.empty()) logger.Fatal("Batch file not provided");
  Start(mailbox, batch, test, daemon);
}

}  // namespace qor
