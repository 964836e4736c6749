#include "app/permissions.h"

#include <algorithm>
#include <functional>
#include <set>

#include "base/no_destructor.h"

namespace loomwise {

namespace {

// The shell's core areas with the commands of their default sets, and a few commands
// that exist but are not in the defaults (so the catalogue can refuse them by name).
struct Area {
  const char* key;
  std::vector<std::string> defaults;
  std::vector<std::string> others;
};

const std::vector<Area>& core_areas() {
  static const std::vector<Area> areas = {
      {"core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"},
       {"app_hide", "app_show", "default_window_icon", "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {}},
      {"core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "print"}},
      {"core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {"close", "create", "destroy", "hide", "maximize", "minimize", "set_size", "set_title", "show",
        "start_dragging", "unmaximize"}},
  };
  return areas;
}

std::string hyphenate(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

void add_pair(PermissionManifest& m, const std::string& command) {
  m.permissions.push_back({"allow-" + hyphenate(command), {command}, {}, {}});
  m.permissions.push_back({"deny-" + hyphenate(command), {}, {command}, {}});
}

PermissionCatalogue build_catalogue() {
  PermissionCatalogue c;
  PermissionManifest core{"core", {}, {}};
  for (const Area& area : core_areas()) {
    PermissionManifest m{area.key, {}, {}};
    for (const auto& cmd : area.defaults) {
      m.default_set.push_back("allow-" + hyphenate(cmd));
      add_pair(m, cmd);
    }
    for (const auto& cmd : area.others) add_pair(m, cmd);
    core.default_set.push_back(std::string(area.key) + ":default");
    c.manifests.push_back(std::move(m));
  }
  c.manifests.push_back(std::move(core));

  PermissionManifest dialog{"dialog", {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}, {}};
  for (const char* cmd : {"ask", "confirm", "message", "open", "save"}) add_pair(dialog, cmd);
  c.manifests.push_back(std::move(dialog));

  PermissionManifest opener{"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}, {}};
  for (const char* cmd : {"open_url", "open_path", "reveal_item_in_dir"}) add_pair(opener, cmd);
  opener.permissions.push_back({"allow-default-urls", {}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}});
  c.manifests.push_back(std::move(opener));

  PermissionManifest updater{"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}, {}};
  for (const char* cmd : {"check", "download", "install", "download_and_install"}) add_pair(updater, cmd);
  c.manifests.push_back(std::move(updater));

  std::sort(c.manifests.begin(), c.manifests.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return c;
}

// "core:window" -> "window"; plugins keep their own name.
std::string area_of(std::string_view manifest_key) {
  if (manifest_key.starts_with("core:")) return std::string(manifest_key.substr(5));
  return std::string(manifest_key);
}

bool glob_match(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  std::string_view head = pattern.substr(0, star), rest = pattern.substr(star + 1);
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  for (size_t i = 0; i <= text.size(); ++i)
    if (glob_match(rest, text.substr(i))) return true;
  return false;
}

}  // namespace

const PermissionManifest* PermissionCatalogue::find(std::string_view key) const {
  for (const auto& m : manifests)
    if (m.key == key) return &m;
  return nullptr;
}

const PermissionCatalogue& permission_catalogue() {
  static const NoDestructor<PermissionCatalogue> catalogue(build_catalogue());
  return *catalogue;
}

Capability app_capability() {
  return Capability{{"main", "notebook"}, true, {"core:default", "dialog:allow-open", "opener:default"}};
}

CommandAllowList resolve_capability(const PermissionCatalogue& catalogue, const Capability& grant) {
  CommandAllowList list;
  const CommandGrant g{grant.local_only, grant.windows};
  std::set<std::string> seen;
  // A name is "<manifest>:<permission or set>"; the manifest key may itself hold a ":".
  std::function<void(const std::string&)> expand = [&](const std::string& name) {
    if (!seen.insert(name).second) return;
    size_t colon = name.rfind(':');
    if (colon == std::string::npos) return;
    const PermissionManifest* m = catalogue.find(name.substr(0, colon));
    if (!m) return;
    std::string local = name.substr(colon + 1);
    if (local == "default") {
      for (const auto& member : m->default_set)
        expand(member.find(':') == std::string::npos ? m->key + ":" + member : member);
      return;
    }
    for (const auto& p : m->permissions) {
      if (p.name != local) continue;
      std::string area = area_of(m->key);
      for (const auto& cmd : p.allow) list.allowed["plugin:" + area + "|" + cmd].push_back(g);
      for (const auto& cmd : p.deny) list.denied["plugin:" + area + "|" + cmd].push_back(g);
      if (p.allow.empty() && p.deny.empty())
        for (const auto& url : p.scope_urls) list.global_urls[area].push_back(url);
    }
  };
  for (const auto& name : grant.permissions) expand(name);
  return list;
}

bool command_admitted(const CommandAllowList& list, std::string_view identifier, bool app_origin,
                      std::string_view window_label) {
  auto matches = [&](const std::vector<CommandGrant>& grants) {
    for (const auto& g : grants) {
      if (g.local_only && !app_origin) continue;
      if (std::find(g.windows.begin(), g.windows.end(), window_label) != g.windows.end()) return true;
    }
    return false;
  };
  std::string id(identifier);
  if (auto d = list.denied.find(id); d != list.denied.end() && matches(d->second)) return false;
  auto a = list.allowed.find(id);
  return a != list.allowed.end() && matches(a->second);
}

bool opener_url_admitted(const CommandAllowList& list, std::string_view url) {
  auto it = list.global_urls.find("opener");
  if (it == list.global_urls.end()) return false;
  for (const auto& pattern : it->second)
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace loomwise
