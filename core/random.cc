#include "core/random.h"

#include <chrono>

namespace qor {

std::mt19937_64 randomSource;
std::mutex randomSourceMutex;

void SeedRandomSource() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::lock_guard lock(randomSourceMutex);
  randomSource.seed(ns);
}

}  // namespace qor
