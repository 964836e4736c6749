// The shell commands a page may call that need no window: the application's names and
// versions ("plugin:app|*") and path arithmetic on the arguments ("plugin:path|*").
// Each answers from the program's description and its arguments alone.
#pragma once

#include <string_view>

#include "app/app_context.h"
#include "base/json.h"

namespace loomwise {

// The shell's own version, answered to "plugin:app|shell_version".
inline constexpr std::string_view SHELL_VERSION = "1.0.0";

// A command's answer from its arguments (an object; a missing or non-string argument
// reads as "") and the program's description.
using WindowlessCommand = Json (*)(const Json& args, const EmbeddedConfig& config);

// The handler of `cmd`, or nullptr when `cmd` is not one of these commands.
WindowlessCommand find_windowless_command(std::string_view cmd);

}  // namespace loomwise
