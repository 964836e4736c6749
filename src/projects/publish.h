// Local publishing: builds a project when it has a build script, stages the built site
// (or the project's own files) in the published directory under the project's slug,
// and gives the address under which the control server serves it ("/p/<slug>/") on
// this machine's local-network address, so that other machines can open it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace loomwise {

// A public IPv4 address used only to pick the route to the local network; nothing is
// ever sent to it.
inline constexpr std::string_view ROUTE_PROBE_ADDRESS = "8.8.8.8";

// Builds and stages `project` in `published`/<slug> (replacing an earlier copy only
// once the new one is complete: a failed copy leaves the earlier one in place) and
// answers "http://<local address>:4272/p/<slug>/". The error is one of the messages the
// UI shows: no such directory, a build that cannot start or fails, no build output, no
// web project, or a staging copy that fails. Blocks for the install and the build (no
// time limit); takes no lock, so two publishes of one project share a destination.
Result<std::string> publish_project(const std::filesystem::path& published,
                                    const std::filesystem::path& project);

// Copies the tree at `source` into `destination` (created with its parents), leaving
// out ".git", ".env", ".env.local", ".DS_Store" and "node_modules" at every depth.
// Links are never followed into directories, so a link cannot make the copy endless
// or pull in a tree from elsewhere: a link to a regular file inside `source` is copied
// as that file's content; links to directories, links leading out of `source`,
// dangling links and special files (pipes, sockets, devices) are left out, and so is an
// entry below `source` that is renamed or deleted while the copy runs (an editor's swap
// file, a folder removed mid-copy). Any other file-system error, and a `source` that
// cannot be listed, ends the copy and is the result; what was copied before it stays.
Status copy_site_tree(const std::filesystem::path& source,
                      const std::filesystem::path& destination);

// Removes from `published` the staging folders (".staging-<slug>-<pid>-<n>") and the
// set-aside earlier copies (".replaced-<slug>-<pid>-<n>") that a publish killed part-way
// left, those whose publish is no longer running (may_own_temporary). A set-aside copy
// whose site folder is missing is put back in its place, since it is the site that was
// published last. Sites and other names are never touched. Safe beside running
// publishes.
void remove_stale_staging(const std::filesystem::path& published);

// This machine's IPv4 address on the route towards `probe` (dotted form), taken from a
// UDP socket that is connected but never sends; "127.0.0.1" when any step fails.
std::string local_network_address(std::string_view probe = ROUTE_PROBE_ADDRESS);

}  // namespace loomwise
