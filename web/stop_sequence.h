// The configurator server's way to its end. A stop is asked for once or
// more, from any thread (the logoff page, the owner of the server); from
// then on requests not yet begun are dropped unanswered, while the answers
// already on their way (the logoff's own page among them) may go out, for
// at most a grace period, before the server is taken down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qor::web {

class StopSequence {
 public:
  // Asks for the stop. Any thread, more than once.
  void Ask();
  // True once the stop was asked for.
  bool asked() const;
  // Returns once the stop was asked for.
  void WaitUntilAsked();

  // An answer is on its way: WaitForAnswers waits for it until
  // AnswerEnded.
  void AnswerQueued();
  void AnswerEnded();

  // Waits until no answer is on its way, or grace has passed; true when
  // every answer went out.
  bool WaitForAnswers(std::chrono::steady_clock::duration grace);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;       // guarded by mu_
  size_t answers_out_ = 0;   // guarded by mu_
};

}  // namespace qor::web
