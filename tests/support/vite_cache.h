// The real Vite project of the tests (tests/fixtures/vite-site) and its packages, installed
// from the npm registry once into .cache/ of the source tree (or $LOOMWISE_TEST_CACHE)
// and reused by later runs and by every test program that needs them.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace loomwise::testing {

// The fixture's folder in the source tree.
std::filesystem::path vite_fixture();

// The fixture's packages installed in the cache: its node_modules, or an error that
// says why they could not be installed (the registry unreachable, say). Runs the
// install at most once per package.json content, under a lock that parallel test
// programs share; a failed attempt is not repeated for 15 minutes.
Result<std::filesystem::path> cached_node_modules();

}  // namespace loomwise::testing
