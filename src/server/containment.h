// The containment rule of the file routes: whether a relative path taken from a request
// target stays inside the directory it is served from.
//
// Self-contained (no other module) so that its fuzzer builds from this file alone.
#pragma once

#include <filesystem>
#include <string_view>

namespace loomwise {

// True when `component` names the parent directory, also after the rewriting that
// Windows applies to names (trailing dots and spaces dropped): "..", "...", "..  ".
bool is_parent_component(std::string_view component);

// True when `relative` may be served from `root`. Refused: a component (between "/" or
// "\") that is a parent component; a path that is rooted or names a drive ("/x",
// "\x", "C:x") on either platform; and a path whose join onto `root` does not begin
// with `root`, compared component by component; a path holding a NUL byte. Nothing is
// decoded: "%2e%2e" is a name.
bool is_contained(const std::filesystem::path& root, std::string_view relative);

}  // namespace loomwise
