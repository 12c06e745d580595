// Settings of the HTTP client that provisioning requests use.
#pragma once

#include <chrono>

namespace qor {

// Whole-request time-out.
inline constexpr std::chrono::seconds httpClientTimeout{120};

}  // namespace qor
