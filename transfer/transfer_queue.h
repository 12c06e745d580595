// The transfer queue of one job: the listers (or the feeder) put transfers
// on it, the job's agents take them.
//
// The queue is bounded only while it can drain. Push waits for room while
// at least one of the job's agents is a consumer, that is, holds an open
// session and takes from the queue; while there is none, Push queues beyond
// the capacity. A lister therefore never waits for room that no agent will
// make: with one session slot the listing session holds the only slot until
// listing ends, and an agent whose session failed takes nothing more. Once
// a consumer exists the queue holds at most capacity items again before a
// Push waits.
//
// The items themselves sit in an unbounded BlockingQueue (core/queue.h),
// which gives the order, Close and Pop: after Close, Push refuses items
// while Pop still hands out what is queued and returns std::nullopt once
// nothing is left. This class adds only the wait for room. All members are
// thread-safe; its mutex is taken before the inner queue's and is never held
// while the caller runs or while Pop waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "core/queue.h"

namespace qor {

template <typename T>
class TransferQueue {
 public:
  explicit TransferQueue(size_t capacity)
      : capacity_(capacity), items_(std::numeric_limits<size_t>::max()) {}
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Appends item, waiting while the queue is full and has a consumer.
  // Returns false, dropping item, when the queue is or becomes closed.
  bool Push(T item) {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return items_.closed() || consumers_ == 0 || items_.size() < capacity_; });
    // The inner queue is unbounded, so this never waits; holding mu_ keeps
    // two producers from both taking the last free place.
    return items_.Push(std::move(item));
  }

  // The oldest item, waiting for one; std::nullopt once closed and empty.
  std::optional<T> Pop() { return Taken(items_.Pop()); }

  // The oldest item if there is one; never waits.
  std::optional<T> TryPop() { return Taken(items_.TryPop()); }

  void Close() {
    items_.Close();
    Changed();
  }

  // An agent with an open session starts or stops taking from the queue.
  void AddConsumer() {
    std::lock_guard l(mu_);
    ++consumers_;
  }
  void RemoveConsumer() {
    std::lock_guard l(mu_);
    --consumers_;
    changed_.notify_all();
  }

  // Waits at most timeout for the queue to be closed and empty; returns
  // whether it is.
  bool WaitClosedAndEmpty(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, timeout, [&] { return items_.closed() && items_.size() == 0; });
  }

  size_t size() const { return items_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> Taken(std::optional<T> item) {
    if (item) Changed();
    return item;
  }
  // Wakes the waiters after the inner queue changed. Taking mu_ orders the
  // wake-up after a waiter's look at the inner queue, so none is lost.
  void Changed() {
    std::lock_guard l(mu_);
    changed_.notify_all();
  }

  const size_t capacity_;
  BlockingQueue<T> items_;
  std::mutex mu_;
  std::condition_variable changed_;  // room made, a consumer left, or closed
  int consumers_ = 0;                // guarded by mu_
};

}  // namespace qor
