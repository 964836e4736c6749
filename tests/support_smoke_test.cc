/*
 * Checks the test support itself: DATA_DIR and HOME must point into the isolated tree, and a route
 * with no handler must answer 404 with a JSON error.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "server/control_server.h"
#include "support/test_env.h"

TEST(TestEnvironment, IsolatesHomeAndDataDir) {
  const auto& data = loomwise::testing::shared_data_dir();
  EXPECT_EQ(loomwise::DATA_DIR.get_or({}), data);
  EXPECT_EQ(std::string(std::getenv("HOME")), (loomwise::testing::isolate_environment() / "home").string());
}

TEST(TestEnvironment, UnbuiltRowsFallThroughToNotFound) {
  loomwise::HttpResponse r = loomwise::testing::call_route("PUT", "/api/library");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found"})");
}
