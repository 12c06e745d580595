// The port the configurator listens on for a configured port.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "web/http_manager.h"

namespace qor::web {
namespace {

TEST(HttpManagerTest, ListenPort) {
  // Every port that the settings take is the one listened on, 65535
  // included; anything else gets the default.
  const std::pair<int64_t, int> cases[] = {{0, 9010}, {-1, 9010}, {65536, 9010}, {70000, 9010},
                                           {1, 1},    {65535, 65535}, {8080, 8080}};
  for (const auto& [configured, port] : cases) EXPECT_EQ(ListenPort(configured), port) << configured;
}

}  // namespace
}  // namespace qor::web
