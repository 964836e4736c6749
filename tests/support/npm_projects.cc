/*
 * Sets up the npm tests: suite setup fixes DATA_DIR and makes npm offline and quiet, and TearDown
 * removes what each test listed in made_.
 */
#include "support/npm_projects.h"

#include <stdlib.h>

#include <system_error>

#include "support/test_env.h"

namespace loomwise::testing {

void NpmProjects::SetUpTestSuite() {
  shared_data_dir();
  ::setenv("npm_config_offline", "true", 1);
  ::setenv("npm_config_update_notifier", "false", 1);
  ::setenv("npm_config_audit", "false", 1);
  ::setenv("npm_config_fund", "false", 1);
}

void NpmProjects::TearDown() {
  std::error_code ec;
  // Failures go into ec, so a path that is already gone throws nothing.
  for (const std::filesystem::path& p : made_) std::filesystem::remove_all(p, ec);
}

}  // namespace loomwise::testing
