// The command authority of the desktop shell: which built-in shell and plugin commands
// a page may call through the injected script API, from which windows and origins.
//
// The program grants one capability: windows "main" and "notebook" may call the shell's
// default command set, the file-open dialog and the URL opener's two commands, from
// pages of the application's own origin only. The UI (http://127.0.0.1:4272/) and the
// notebook page are other origins and may call nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace loomwise {

// One named permission of a manifest: commands it allows or denies, and scope values.
struct Permission {
  std::string name;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> scope_urls;  // allowed URL patterns ("https://*")
};

// The permissions of one area of the shell or of a plugin ("core:window", "dialog").
struct PermissionManifest {
  std::string key;
  // The "default" set: names of this manifest's permissions or of other sets.
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
};

struct PermissionCatalogue {
  std::vector<PermissionManifest> manifests;  // sorted by key
  const PermissionManifest* find(std::string_view key) const;
};

// A grant: the windows it covers, whether only the application's own origin may use it,
// and the permission names it grants ("core:default", "dialog:allow-open").
struct Capability {
  std::vector<std::string> windows;
  bool local_only = true;
  std::vector<std::string> permissions;
};

struct CommandGrant {
  bool local_only = true;
  std::vector<std::string> windows;
  bool operator==(const CommandGrant&) const = default;
};

// The resolved form that calls are checked against.
struct CommandAllowList {
  // "plugin:<area>|<command>" -> grants, sorted by identifier.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  // Global scope values by area ("opener" -> URL patterns, in order).
  std::map<std::string, std::vector<std::string>> global_urls;
  bool operator==(const CommandAllowList&) const = default;
};

// The catalogue of the shell's and its plugins' permissions that the program carries.
const PermissionCatalogue& permission_catalogue();

// The program's one grant.
Capability app_capability();

// Expands the grant's names through the catalogue (sets recursively) into the table.
CommandAllowList resolve_capability(const PermissionCatalogue& catalogue, const Capability& grant);

// True when a call of `identifier` from a page in window `window_label` is admitted;
// `app_origin` tells whether the page is of the application's own origin.
bool command_admitted(const CommandAllowList& list, std::string_view identifier, bool app_origin,
                      std::string_view window_label);

// True when the URL opener may open `url`: it matches one of the opener's global URL
// patterns ("*" matches any run of characters).
bool opener_url_admitted(const CommandAllowList& list, std::string_view url);

}  // namespace loomwise
