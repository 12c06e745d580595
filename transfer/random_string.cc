#include "transfer/random_string.h"

#include <mutex>
#include <random>
#include <string_view>
#include <utility>

#include "core/random.h"

namespace qor {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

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
