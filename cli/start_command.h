// The start command: builds the jobs of one run (a batch file, the named
// mailboxes or every mailbox), queues them on jobQueue and waits for them on
// jobDone; as a service it queues every finished scheduled job again.
#pragma once

#include <memory>
#include <string>

#include "transfer/job.h"

namespace qor {

// mailboxes: names separated by ";" (empty: every mailbox); batch: a batch
// file (empty: none); test: dry runs, no service; daemon: service mode.
// Returns once every queued job has come back and jobQueue and jobDone are
// closed; in service mode it never returns. A batch file that cannot be
// loaded or a named mailbox that does not exist ends the process with
// status 1 before any job is queued.
void Start(const std::string& mailboxes, const std::string& batch, bool test, bool daemon);

// The service loop's decision for a job that came back on its done queue:
// nothing when its mailbox was deleted meanwhile, or it was a test or a
// manual job; otherwise the next scheduled job of the same mailbox, ending
// on the same done queue.
std::shared_ptr<Job> NextServiceJob(const Job& finished);

}  // namespace qor
