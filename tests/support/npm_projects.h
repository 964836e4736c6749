// The fixture of the tests that run real npm and node on projects under the projects
// directory (dev-server previews, publishing).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace loomwise::testing {

class NpmProjects : public ::testing::Test {
 protected:
  // DATA_DIR, and npm offline and quiet: nothing in these tests needs the registry.
  static void SetUpTestSuite();
  // Removes every path in made_.
  void TearDown() override;

  // What the test made and leaves behind for TearDown to remove.
  std::vector<std::filesystem::path> made_;
};

}  // namespace loomwise::testing
