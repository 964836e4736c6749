// The GitLab connection: settings, the stored connection ("gitlab.json"), the OAuth
// authorisation-code flow with PKCE, and the authorisation that a push carries.
//
// All of these may be called from any request thread; the only shared state is the
// flow in progress (PKCE_VERIFIER), held under its own mutex.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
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

// The time one call to GitLab's API may take, connection included:
// LOOMWISE_GITLAB_LIMIT_SECONDS, 60 s when unset. An answer may hold at most
// GITLAB_ANSWER_LIMIT bytes.
std::chrono::milliseconds gitlab_call_limit();
inline constexpr size_t GITLAB_ANSWER_LIMIT = size_t{1} << 20;

// One call to GitLab's API through curl (with "-s", `args`, and `secret_options` on its
// standard input), within gitlab_call_limit() and GITLAB_ANSWER_LIMIT, for `step` (a
// phrase such as "the project's creation"). The answer as JSON (an error answer of
// GitLab's included), or an error that names the step: "GitLab did not answer <step>
// within <n> seconds.", "GitLab's answer to <step> was larger than 1 MiB.", or "GitLab
// gave no answer to <step>: <curl's reason>." (curl's own message, or that curl cannot
// be run).
Result<Json> call_gitlab(std::string_view step, const std::vector<std::string>& args,
                         const std::string& secret_options);

// Creates a private project named `name` on the connection's host; its
// "path_with_namespace". The error names the step when GitLab did not answer (see
// call_gitlab), and is "GitLab did not create a project to push to." when its answer
// holds no such member (GitLab's error answers, a name already taken).
Result<std::string> create_gitlab_project(const GitLabConnection& connection, std::string_view name);

// Takes GitLab's callback: true when code and state are present, a flow was started,
// the state is that flow's and the code exchange stored the connection. A callback with
// the flow's state uses the flow up, whatever the exchange gives: a second callback with
// it fails and changes nothing. One with another state leaves the flow in place.
// The error says what failed (the finish's, or "The sign-in link was used up or is not
// this computer's." for a callback that brings no flow's state).
Status take_gitlab_callback(const std::optional<std::string>& code,
                            const std::optional<std::string>& state);

// Exchanges the code for a token, looks up the user name ("" when that fails, the
// look-up's time limit included) and stores the connection. An error on any failure
// before the write (one that names the token exchange when GitLab does not answer it,
// see call_gitlab), and when the write fails; "gitlab.json" is then left as it was.
Status finish_gitlab_oauth(std::string_view code, std::string_view verifier);

// The environment that makes one git command send the connection's token, as HTTP
// Basic "oauth2:<token>", to URLs under the connection's host only:
// GIT_CONFIG_COUNT=1, GIT_CONFIG_KEY_0=http.https://<host>/.extraHeader and
// GIT_CONFIG_VALUE_0=the header. Never a command line, a remote URL or a file.
std::vector<std::pair<std::string, std::string>> gitlab_push_env(const GitLabConnection& connection);

}  // namespace loomwise
