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
// After Close, Push refuses items while Pop still hands out what is queued
// and returns std::nullopt once nothing is left. All members are
// thread-safe; the mutex is a leaf and never held while the caller runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qor {

template <typename T>
class TransferQueue {
 public:
  explicit TransferQueue(size_t capacity) : capacity_(capacity) {}
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Appends item, waiting while the queue is full and has a consumer.
  // Returns false, dropping item, when the queue is or becomes closed.
  bool Push(T item) {
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return closed_ || consumers_ == 0 || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  // The oldest item, waiting for one; std::nullopt once closed and empty.
  std::optional<T> Pop() {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // The oldest item if there is one; never waits.
  std::optional<T> TryPop() {
    std::lock_guard l(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    changed_.notify_all();
    not_full_.notify_all();
  }

  // An agent with an open session starts or stops taking from the queue.
  void AddConsumer() {
    std::lock_guard l(mu_);
    ++consumers_;
  }
  void RemoveConsumer() {
    std::lock_guard l(mu_);
    --consumers_;
    not_full_.notify_all();
  }

  // Waits at most timeout for the queue to be closed and empty; returns
  // whether it is.
  bool WaitClosedAndEmpty(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, timeout, [&] { return closed_ && items_.empty(); });
  }

  size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    if (items_.empty()) changed_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;   // an item arrived, the last one left, or closed
  std::condition_variable not_full_;  // room, no consumer left, or closed
  std::deque<T> items_;               // guarded by mu_
  int consumers_ = 0;                 // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace qor
