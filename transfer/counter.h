// The counter that numbers the transfers of one job.
#pragma once

#include <cstdint>
#include <mutex>

namespace qor {

// Numbers the transfers of one job 1, 2, 3, ... whichever thread asks.
// Thread-safe; its mutex is a leaf.
class Counter {
 public:
  // Adds one and returns the new count; every call returns a distinct value.
  int64_t Inc() {
    std::lock_guard l(mu_);
    return ++count_;
  }

 private:
  std::mutex mu_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace qor
