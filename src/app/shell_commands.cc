/*
 * Answers the shell commands that need no window from a fixed table of names and handlers. Each
 * handler reads only its JSON arguments and the embedded configuration. Path commands apply
 * std::filesystem to the argument strings, and lookup is an exact name match that returns nullptr
 * otherwise.
 */
#include "app/shell_commands.h"

#include <filesystem>
#include <string>
#include <utility>

namespace loomwise {

namespace {

namespace fs = std::filesystem;

// An argument that is absent or not a string, or an args value that is not an object, reads as the
// empty string, so malformed input yields an empty path rather than an error.
std::string string_arg(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string()
             ? args[key].get<std::string>()
             : std::string();
}

fs::path path_arg(const Json& args) { return fs::path(string_arg(args, "path")); }

// Parts that are not strings are skipped, and operator/= lets an absolute part replace what came
// before, so ["/a", "/b"] joins to "/b".
Json join_paths(const Json& args, const EmbeddedConfig&) {
  fs::path joined;
  if (args.is_object() && args.contains("paths") && args["paths"].is_array())
    for (const auto& part : args["paths"])
      if (part.is_string()) joined /= part.get<std::string>();
  return joined.string();
}

// extension() keeps the dot, which is cut off here: "/a/page.tar.gz" gives ".gz", then "gz". A
// name with only a leading dot, such as ".profile", has no extension and yields "".
Json extension_name(const Json& args, const EmbeddedConfig&) {
  std::string ext = path_arg(args).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

const std::pair<std::string_view, WindowlessCommand> COMMANDS[] = {
    {"plugin:app|name", [](const Json&, const EmbeddedConfig& c) { return Json(c.product_name); }},
    {"plugin:app|version", [](const Json&, const EmbeddedConfig& c) { return Json(c.version); }},
    {"plugin:app|identifier",
     [](const Json&, const EmbeddedConfig& c) { return Json(c.identifier); }},
    {"plugin:app|shell_version",
     [](const Json&, const EmbeddedConfig&) { return Json(std::string(SHELL_VERSION)); }},
    {"plugin:app|bundle_type", [](const Json&, const EmbeddedConfig&) { return Json(nullptr); }},
    {"plugin:app|supports_multiple_windows",
     [](const Json&, const EmbeddedConfig&) { return Json(true); }},
    {"plugin:path|basename",
     [](const Json& a, const EmbeddedConfig&) { return Json(path_arg(a).filename().string()); }},
    {"plugin:path|dirname",
     [](const Json& a, const EmbeddedConfig&) { return Json(path_arg(a).parent_path().string()); }},
    {"plugin:path|extname", extension_name},
    {"plugin:path|is_absolute",
     [](const Json& a, const EmbeddedConfig&) { return Json(path_arg(a).is_absolute()); }},
    {"plugin:path|normalize",
     [](const Json& a, const EmbeddedConfig&) {
       return Json(path_arg(a).lexically_normal().string());
     }},
    {"plugin:path|join", join_paths},
};

}  // namespace

// A linear scan with exact comparison, so a prefix or a name with a trailing space finds nothing.
WindowlessCommand find_windowless_command(std::string_view cmd) {
  for (const auto& [name, handler] : COMMANDS)
    if (name == cmd) return handler;
  return nullptr;
}

}  // namespace loomwise
