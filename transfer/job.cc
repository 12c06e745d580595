/*
 * Implements Job's members, each holding the job mutex for its whole body. End records the end
 * time, result and message only once, then ends every transfer while still holding that mutex, so
 * nobody may hold a Transfer mutex when calling into the job.
 */
#include "transfer/job.h"

namespace qor {

void Job::Start() {
  std::lock_guard lock(mu_);
  if (started_.IsZero()) started_ = Now();
}

void Job::End(const std::string& message, int result) {
  std::lock_guard lock(mu_);
  if (!ended_.IsZero()) return;  // the first end wins
  ended_ = Now();
  result_ = result;
  if (!message.empty()) messages_.push_back(message);
  for (const std::shared_ptr<Transfer>& t : transfer_) {
    t->Start();
    t->End(message, result);
  }
}

int Job::Result() {
  std::lock_guard lock(mu_);
  return result_;
}

std::string Job::ResultMessage() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& m : messages_) out += m;
  return out;
}

void Job::AddTransfer(std::shared_ptr<Transfer> t) {
  std::lock_guard lock(mu_);
  transfer_.push_back(std::move(t));
}

bool Job::ClaimFile(bool upload, const std::string& local, const std::string& remote) {
  std::lock_guard lock(mu_);
  // The set's emplace reports false in second when this exact (upload, local, remote) tuple was
  // claimed before.
  return claimed_.emplace(upload, local, remote).second;
}

std::vector<std::shared_ptr<Transfer>> Job::Transfers() {
  std::lock_guard lock(mu_);
  return transfer_;
}

size_t Job::TransferCount() {
  std::lock_guard lock(mu_);
  return transfer_.size();
}

Time Job::Started() {
  std::lock_guard lock(mu_);
  return started_;
}

Time Job::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace qor
