// The process-wide pseudo-random source and the random names drawn from it.
// The source is not safe for concurrent use: every use holds
// randomSourceMutex around all the draws it makes, so one caller's draws
// are never interleaved with another's. The mutex is a leaf: take no other
// lock while holding it.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace qor {

extern std::mt19937_64 randomSource;  // guarded by randomSourceMutex
extern std::mutex randomSourceMutex;

// Seeds randomSource with the current time in nanoseconds since the epoch.
// Start-up calls it first, before any other thread exists.
void SeedRandomSource();

// n characters drawn from the 62 letters and digits with randomSource,
// holding its lock for all the draws of one call: 62 draws shuffle a copy
// of the alphabet, then one draw per character picks from it. The random
// part of temporary download names. RandomString(0) is "".
std::string RandomString(int n);

}  // namespace qor
