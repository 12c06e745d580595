// The request path in the clean form that the route table looks up.
#include <gtest/gtest.h>

#include <utility>

#include "web/routes.h"

namespace qor::web {
namespace {

TEST(RequestPathTest, CleanForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},          {"help", "/help"},    {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"}, {"/js/../config", "/config"}, {"/../..", "/"}, {"/a/b/..", "/a"},
      {"/js/", "/js/"},     {"//", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanRequestPath(in), out) << in;
}

}  // namespace
}  // namespace qor::web
