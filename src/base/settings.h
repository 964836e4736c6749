// Product-wide settings shared by several modules: the addresses of outside services
// and the other values the program fixes for itself. Each address is an https base
// (scheme and host, no trailing "/"); an environment variable overrides some of them
// where the module that uses it says so, read with the two lookups at the end.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace loomwise {

// The https base address of the product's web site (update feed, site pages, export
// read-me, the remote core prompt's default address).
inline constexpr std::string_view SITE_BASE = "https://loomwise.nl";

// The model gateway's default base; LOOMWISE_GATEWAY_URL overrides it.
inline constexpr std::string_view GATEWAY_DEFAULT_BASE = "https://gateway.loomwise.nl";

// The account service's default base (device-code sign-in); LOOMWISE_ACCOUNT_URL
// overrides it.
inline constexpr std::string_view ACCOUNT_DEFAULT_BASE = "https://account.loomwise.nl";

// The cloud provider's OpenAI-compatible API base (used with a provider key).
inline constexpr std::string_view CLOUD_API_BASE = "https://api.scaleway.ai";

// The engine's published configuration schema.
inline constexpr std::string_view ENGINE_SCHEMA_URL = "https://opencode.ai/config.json";

// The GitLab server used when LOOMWISE_GITLAB_HOST is not set: the public service
// (a host name, not an address).
inline constexpr std::string_view DEFAULT_GITLAB_HOST = "gitlab.com";

// The author e-mail of the program's own commits; LOOMWISE_GIT_EMAIL overrides it.
inline constexpr std::string_view GIT_AUTHOR_EMAIL = "versions@loomwise.nl";

// The environment variables through which the program is given secrets of its own (the
// cloud provider's key, the GitLab application's secret). The program reads them
// itself; no child inherits them, since children run code that the projects hold (a
// dev server's script, a package's install script, the engine's commands). A secret
// reaches the one child that needs it through its standard input or a private file.
inline constexpr std::array<std::string_view, 3> SECRET_VARIABLES = {
    "SCALEWAY_API_KEY", "SCALEWAY_SECRET_KEY", "LOOMWISE_GITLAB_CLIENT_SECRET"};

// The variable's value when set, valid UTF-8 and not empty, else `fallback`.
std::string env_or_default(const char* name, std::string_view fallback);

// The variable as a decimal number of seconds, zero or more (fractions allowed, at
// most 1e9), in whole milliseconds; none when it is unset, empty or anything else.
std::optional<std::chrono::milliseconds> seconds_setting(const char* name);

// A time limit for a message: whole seconds without decimals ("60"), else to a tenth
// ("2.5").
std::string limit_in_seconds(std::chrono::milliseconds limit);

}  // namespace loomwise
