// A bounded, closable, thread-safe FIFO queue: the program's job queues,
// agent pool and transfer queues.
//
// Push waits while the queue is full, Pop waits while it is empty; Close
// wakes every waiter. After Close, Push refuses new items while Pop still
// hands out the items already queued and returns std::nullopt once none is
// left. A queue of capacity 0 is a hand-over: Push returns only once a Pop
// has taken its item (or the queue was closed with the item still in it,
// where Pop can still drain it). A hand-over queue must outlive every Push
// in progress: the pusher still wakes inside it after the Pop returned, so
// a taker must not destroy it right after taking the item.
//
// All members may be called from any thread. No member holds the queue's
// mutex while the caller runs; the mutex is a leaf.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qor {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends item, waiting for room. Returns false, dropping item, when the
  // queue is or becomes closed before the item could be queued.
  bool Push(T item) {
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return closed_ || items_.size() < Room(); });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const uint64_t seq = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) taken_.wait(l, [&] { return closed_ || popped_ >= seq; });
    return true;
  }

  // Appends item when there is room now and the queue is open; never waits
  // (on a hand-over queue it only queues when a slot is free and does not
  // wait for the taker).
  bool TryPush(T item) {
    std::lock_guard l(mu_);
    if (closed_ || items_.size() >= Room()) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  // Removes the oldest item, waiting for one; std::nullopt once the queue is
  // closed and empty.
  std::optional<T> Pop() {
    std::unique_lock l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // As Pop, but waits at most timeout: std::nullopt also when none came.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(mu_);
    not_empty_.wait_for(l, timeout, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Removes the oldest item if there is one; never waits.
  std::optional<T> TryPop() {
    std::lock_guard l(mu_);
    return TakeLocked();
  }

  // Refuses further pushes and wakes every waiter. Calling it again does
  // nothing.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_.notify_all();
  }

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  // A hand-over queue holds at most the one item being handed over.
  size_t Room() const { return capacity_ == 0 ? 1 : capacity_; }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    if (capacity_ == 0) taken_.notify_all();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;  // items_ gained an item, or closed
  std::condition_variable not_full_;   // items_ lost an item, or closed
  std::condition_variable taken_;      // a hand-over completed, or closed
  std::deque<T> items_;                // guarded by mu_
  uint64_t pushed_ = 0;                // guarded by mu_
  uint64_t popped_ = 0;                // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

}  // namespace qor
