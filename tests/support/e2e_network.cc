// Linked into every end-to-end test program only. The program enters a network
// namespace of its own before main, while it has one thread: 127.0.0.1 and the fixed
// ports of the program it starts (4271, 4272, 8799) are then its own, and end-to-end
// tests run side by side. Where the system allows no namespace, the build makes them
// take turns on the machine's ports instead (CTest's fixed_ports lock), and a test
// started by CTest without that lock refuses to run on the shared network.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/private_network.h"

namespace {

[[maybe_unused]] const bool IN_PRIVATE_NETWORK = [] {
  std::optional<std::string> refused = loomwise::testing::enter_private_network();
  if (!refused) return true;
  if (std::getenv("LOOMWISE_E2E_PRIVATE_NETWORK")) {
    std::fprintf(stderr, "[e2e] no network namespace of its own (%s); without one this test "
                         "needs the fixed_ports lock: configure the build again\n", refused->c_str());
    std::_Exit(2);
  }
  std::fprintf(stderr, "[e2e] on the machine's network: %s\n", refused->c_str());
  return false;
}();

}  // namespace
