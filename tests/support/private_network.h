// A network namespace of a test program's own, where 127.0.0.1 and its ports are
// private to the program and the children it starts.
#pragma once

#include <optional>
#include <string>

namespace loomwise::testing {

// Moves this process into a new network namespace (inside a new user namespace when it
// is not root, which only a process of one thread can enter) whose loopback device is
// up, and which carries `extra_address` on it too when given. The error's text when the
// system does not allow it.
std::optional<std::string> enter_private_network(const char* extra_address = nullptr);

}  // namespace loomwise::testing
