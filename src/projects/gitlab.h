// The GitLab connection: settings, the stored connection ("gitlab.json"), the OAuth
// authorisation-code flow with PKCE, and the authorisation that a push carries.
//
// All of these may be called from any request thread; the only shared state is the
// flow in progress (PKCE_VERIFIER), held under its own mutex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.h"

namespace loomwise {

// A stored GitLab account. `host` is the host that was current when it was connected;
// later project creations and pushes use it.
struct GitLabConnection {
  std::string host;
  std::string token;
  std::string user;
};

// "http://127.0.0.1:4272/oauth/callback": where GitLab sends the browser back.
std::string gitlab_redirect_address();

// LOOMWISE_GITLAB_HOST when set (present, valid UTF-8, not empty), else the default host.
std::string gitlab_host();

// LOOMWISE_GITLAB_CLIENT_ID when set; none means GitLab is not configured.
std::optional<std::string> gitlab_client_id();

// DATA_DIR joined with "gitlab.json".
std::filesystem::path gitlab_config_path();

// The stored connection. None when the file is unreadable, not JSON, or has no text
// member "token" (an empty token still counts); "host" defaults to the default host,
// "user" to "".
std::optional<GitLabConnection> load_gitlab_connection();

// Replaces "gitlab.json" (created 0600, written through a temporary file and renamed;
// the parent directory is created when missing). False when it could not be written.
bool store_gitlab_connection(const GitLabConnection& connection);

// 32 bytes from getrandom(2) as 64 lower-case hexadecimal digits; none when the random
// source fails. Makes both the code verifier and the state value of a flow.
std::optional<std::string> pkce_verifier();

// The S256 code challenge of a verifier: URL-safe Base64 without padding of its SHA-256.
std::string pkce_challenge(std::string_view verifier);

// Starts a flow: a new verifier and state replace the flow in progress, and the answer
// is the address of GitLab's authorisation page. None when no client id is set or the
// random source fails.
std::optional<std::string> start_gitlab_oauth();

// Takes GitLab's callback: true when code and state are present, a flow was started,
// the state is that flow's and the code exchange stored the connection. A callback with
// the flow's state uses the flow up, whatever the exchange gives: a second callback with
// it fails and changes nothing. One with another state leaves the flow in place.
bool take_gitlab_callback(const std::optional<std::string>& code,
                          const std::optional<std::string>& state);

// Exchanges the code for a token, looks up the user name ("" when that fails) and
// stores the connection. False on any failure before the write, and when the write
// fails; "gitlab.json" is then left as it was.
bool finish_gitlab_oauth(std::string_view code, std::string_view verifier);

// The environment that makes one git command send the connection's token, as HTTP
// Basic "oauth2:<token>", to URLs under the connection's host only:
// GIT_CONFIG_COUNT=1, GIT_CONFIG_KEY_0=http.https://<host>/.extraHeader and
// GIT_CONFIG_VALUE_0=the header. Never a command line, a remote URL or a file.
std::vector<std::pair<std::string, std::string>> gitlab_push_env(const GitLabConnection& connection);

}  // namespace loomwise
