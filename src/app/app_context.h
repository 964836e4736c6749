// The application context: the whole configuration of the desktop shell, compiled
// into the program and assembled once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded_assets.h"
#include "app/permissions.h"
#include "base/json.h"
#include "base/png.h"
#include "base/result.h"

namespace loomwise {

struct UpdateSettings {
  std::vector<std::string> endpoints;  // the update feed
  std::string pubkey;                  // Base64 of the two-line Minisign public-key file
  Json to_json() const;                // {"endpoints": [...], "pubkey": "..."}
  bool operator==(const UpdateSettings&) const = default;
};

struct EmbeddedConfig {
  std::string product_name = "Loomwise";
  std::string version = "0.1.5";
  std::string identifier = "nl.loomwise.app";
  std::optional<std::string> main_binary_name;
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "../dist";
  std::optional<std::string> csp;  // none, for release and development builds
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool global_script_api = true;
  std::vector<std::string> bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                           "icons/icon.icns", "icons/icon.ico"};
  std::vector<std::string> external_bins = {"binaries/opencode"};
  UpdateSettings updater;  // plugin settings under "updater"
  bool operator==(const EmbeddedConfig&) const = default;
};

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageIdentity {
  std::string name = "Loomwise";
  SemanticVersion version{0, 1, 5};
  std::string authors = "you";
  std::string description = "A desktop application";
  std::string package_name = "loomwise-app";
  bool operator==(const PackageIdentity&) const = default;
};

// The desktop's large-icon size; a value of 0 or less counts as 32.
struct IconMetrics {
  int width = 32;
  int height = 32;
};

struct AppContext {
  EmbeddedConfig config;
  EmbeddedAssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageIdentity package;
  const PermissionCatalogue* catalogue = nullptr;
  CommandAllowList authority;
  // The injected script API: the shell's core, the dialog's, the URL opener's and the
  // updater's script, in this order.
  std::vector<std::string_view> global_scripts;
};

// The update settings of this build (the public key is a build setting).
UpdateSettings update_settings();

// Assembles the context from the fixed values. `icon_png` is the application icon
// (empty: the context carries no default window icon).
AppContext build_app_context(EmbeddedAssetTable assets, IconMetrics metrics, std::string_view icon_png);

// Runs build_app_context on a thread of its own with an 8 MiB stack and waits for it.
// The error is "unable to create thread with 8MiB stack" and the system's text.
Result<AppContext> assemble_app_context(EmbeddedAssetTable assets, IconMetrics metrics,
                                        std::string_view icon_png);

// The four scripts of the injected API.
std::string_view core_script_api();
std::string_view dialog_script_api();
std::string_view opener_script_api();
std::string_view updater_script_api();

}  // namespace loomwise
