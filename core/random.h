// The process-wide pseudo-random source for random temporary names. It is
// not safe for concurrent use: every use holds randomSourceMutex around all
// the draws it makes, so one caller's draws are never interleaved with
// another's. The mutex is a leaf: take no other lock while holding it.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>

namespace qor {

extern std::mt19937_64 randomSource;  // guarded by randomSourceMutex
extern std::mutex randomSourceMutex;

// Seeds randomSource with the current time in nanoseconds since the epoch.
// Start-up calls it first, before any other thread exists.
void SeedRandomSource();

}  // namespace qor
