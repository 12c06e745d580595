#include "core/random.h"

#include <chrono>
#include <string_view>
#include <utility>

namespace qor {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

std::mt19937_64 randomSource;
std::mutex randomSourceMutex;

void SeedRandomSource() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::lock_guard lock(randomSourceMutex);
  randomSource.seed(ns);
}

std::string RandomString(int n) {
  std::string letters(kAlphabet);
  const int size = static_cast<int>(letters.size());
  std::uniform_int_distribution<int> pick(0, size - 1);
  std::string out;
  out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  std::lock_guard lock(randomSourceMutex);
  // Every position swaps with a draw from the whole range (not a
  // Fisher-Yates shuffle); the draws are part of the name's recipe.
  for (int i = 0; i < size; ++i) {
    const int j = pick(randomSource);
    if (j != i) std::swap(letters[i], letters[j]);
  }
  for (int k = 0; k < n; ++k) out.push_back(letters[pick(randomSource)]);
  return out;
}

}  // namespace qor
