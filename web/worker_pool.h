// The threads that run the configurator's pages, apart from the HTTP
// library's own threads so that a slow page never holds up the network.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qor::web {

// A pool that starts another thread whenever every thread is busy, up to
// max_threads; Shutdown runs the jobs queued and waits for them. Enqueue
// and Shutdown may be called from any thread.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads) {}
  ~WorkerPool() { Shutdown(); }

  // False, and fn dropped, once the pool has shut down.
  bool Enqueue(std::function<void()> fn);

  void Shutdown();

 private:
  void Work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
};

}  // namespace qor::web
