/*
 * One mutex guards the stop flag and the answer count, and one condition variable serves both
 * waits, so Ask and AnswerEnded wake every waiter.
 */
#include "web/stop_sequence.h"

namespace qor::web {

void StopSequence::Ask() {
  std::lock_guard lock(mu_);
  asked_ = true;
  cv_.notify_all();
}

bool StopSequence::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

void StopSequence::WaitUntilAsked() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return asked_; });
}

void StopSequence::AnswerQueued() {
  std::lock_guard lock(mu_);
  ++answers_out_;
}

void StopSequence::AnswerEnded() {
  std::lock_guard lock(mu_);
  // An AnswerEnded without its AnswerQueued leaves the count at 0 rather than wrapping.
  if (answers_out_ > 0) --answers_out_;
  cv_.notify_all();
}

bool StopSequence::WaitForAnswers(std::chrono::steady_clock::duration grace) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, grace, [this] { return answers_out_ == 0; });
}

}  // namespace qor::web
