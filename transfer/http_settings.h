// Settings of the HTTP client that provisioning requests use. They live in
// one place so that the client, when it is built, and its tests agree.
#pragma once

#include <chrono>

namespace qor {

// Whole-request time-out.
inline constexpr std::chrono::seconds httpClientTimeout{120};
// How long an idle keep-alive connection is kept.
inline constexpr std::chrono::seconds httpIdleConnTimeout{30};
// At most this many idle connections are kept.
inline constexpr int httpMaxIdleConns = 10;

}  // namespace qor
