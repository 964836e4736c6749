/*
 * Connects the program to a GitLab account through the OAuth authorisation-code flow with PKCE and
 * keeps the result in "gitlab.json". start_gitlab_oauth puts a fresh verifier and state into the
 * one shared slot and returns GitLab's authorisation address. The browser then comes back to
 * handle_oauth_callback, whose take_gitlab_callback takes the flow out under the slot's mutex and
 * passes the code and verifier to finish_gitlab_oauth. That exchange, like every other API call
 * here, goes through call_gitlab, which hands secrets to curl on standard input and turns curl's
 * failures into messages that name the step. The stored connection later serves project creation
 * and gitlab_push_env.
 */
#include "projects/gitlab.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/base64.h"
#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/url_encode.h"
#include "projects/names.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace {

// The flow in progress: its code verifier and state. Each start replaces it; the one
// callback that carries its state takes it out, so a state is good for one callback.
struct PkceFlow {
  std::string verifier;
  std::string state;
};

// The only state that request threads share: at most one flow, read and replaced only while
// `mutex` is held, so a start and a callback never see a half-written flow.
struct PkceSlot {
  Mutex mutex;
  std::optional<PkceFlow> flow GUARDED_BY(mutex);
};

PkceSlot& PKCE_VERIFIER = *new PkceSlot;  // never destroyed: callbacks may run at exit

constexpr std::string_view NOT_CONFIGURED_PAGE =
    "<h3>GitLab isn't configured yet.</h3><p>Set LOOMWISE_GITLAB_CLIENT_ID (and "
    "LOOMWISE_GITLAB_HOST) and restart Loomwise.</p>";
// Shown as it is; handle_oauth_callback appends the escaped reason after it.
constexpr std::string_view FAILURE_PAGE =
    "<h3>GitLab connection failed.</h3><p>Please try again from Loomwise.</p>";
constexpr std::string_view SUCCESS_PAGE =
    "<h3>\u2713 Connected to GitLab.</h3><p>You can return to Loomwise \u2014 this tab can be "
    "closed.</p><script>setTimeout(function(){location.href='http://127.0.0.1:4272/'},1200)"
    "</script>";

// A setting counts only when it is present, valid UTF-8 and not empty.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A member that is missing or is not a string gives `fallback`; for example {"host": 5} gives the
// default host in load_gitlab_connection.
std::string text_member(const Json& object, std::string_view key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Equal texts, compared in a time that does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
  // The length check comes first because CRYPTO_memcmp always compares a given count of bytes;
  // only a difference in length shows early, and the stored state is always 64 hex digits.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string gitlab_redirect_address() {
  return "http://127.0.0.1:" + std::to_string(CONTROL_PORT) + "/oauth/callback";
}

std::string gitlab_host() {
  return setting("LOOMWISE_GITLAB_HOST").value_or(std::string(DEFAULT_GITLAB_HOST));
}

std::optional<std::string> gitlab_client_id() { return setting("LOOMWISE_GITLAB_CLIENT_ID"); }

std::filesystem::path gitlab_config_path() { return data_dir() / "gitlab.json"; }

std::optional<GitLabConnection> load_gitlab_connection() {
  std::optional<std::string> text = read_regular_file_up_to(gitlab_config_path(), SETTINGS_FILE_LIMIT);
  if (!text) return std::nullopt;
  std::optional<Json> value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  // Only the token is required; a host or user that is missing or not text falls back through
  // text_member.
  auto token = value->find("token");
  if (token == value->end() || !token->is_string()) return std::nullopt;
  return GitLabConnection{text_member(*value, "host", std::string(DEFAULT_GITLAB_HOST)),
                          token->get<std::string>(), text_member(*value, "user", "")};
}

bool store_gitlab_connection(const GitLabConnection& connection) {
  // Members in the order host, token, user: the sorted order of the value tree.
  Json value = {{"host", connection.host}, {"token", connection.token}, {"user", connection.user}};
  std::filesystem::path path = gitlab_config_path();
  std::error_code ignored;
  // The error is ignored here: if the directory is still missing, write_file_atomic fails and the
  // answer is false.
  std::filesystem::create_directories(path.parent_path(), ignored);
  return write_file_atomic(path, json_pretty(value), 0600).ok();
}

std::optional<std::string> pkce_verifier() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, or be interrupted by a signal. EINTR retries,
  // partial reads add up until all 32 bytes are filled, and any other failure or a zero-length
  // read gives none.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  // Hex digits need no URL encoding, so the state can go into the authorisation address as it is.
  return lower_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // SHA-256 gives 32 bytes (256 bits), which unpadded URL-safe Base64 writes as 43 characters,
  // since 256 / 6 rounds up to 43.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<std::string> start_gitlab_oauth() {
  std::optional<std::string> client_id = gitlab_client_id();
  std::optional<std::string> verifier = pkce_verifier();
  std::optional<std::string> state = pkce_verifier();
  // All three values are fetched before any is checked; when one is missing the function returns
  // before taking the lock, so an earlier flow stays in place.
  if (!client_id || !verifier || !state) return std::nullopt;
  {
    // Replacing the slot means only the newest start's callback can succeed; a link from an
    // earlier start then gets the "used up" message.
    MutexLock lock(PKCE_VERIFIER.mutex);
    PKCE_VERIFIER.flow = PkceFlow{*verifier, *state};
  }
  // The challenge is S256: the verifier itself never appears in the browser's address.
  return "https://" + gitlab_host() + "/oauth/authorize?client_id=" + *client_id +
         "&redirect_uri=" + url_encode(gitlab_redirect_address()) +
         "&response_type=code&scope=api&code_challenge=" + pkce_challenge(*verifier) +
         "&code_challenge_method=S256&state=" + *state;
}

Status take_gitlab_callback(const std::optional<std::string>& code,
                            const std::optional<std::string>& state) {
  const Status unknown = make_error("The sign-in link was used up or is not this computer's.");
  // A missing code or state gives the same message as a wrong state and leaves the flow untouched.
  if (!code || !state) return unknown;
  std::optional<PkceFlow> flow;
  {
    // Compared and taken under one lock: of two callbacks with the same state, however
    // close together, only one gets the verifier. A callback with another state leaves
    // the flow for the real one.
    MutexLock lock(PKCE_VERIFIER.mutex);
    if (!PKCE_VERIFIER.flow || !same_secret(*state, PKCE_VERIFIER.flow->state)) return unknown;
    // The swap moves the flow out and leaves the slot empty, so the state cannot be used twice
    // even when the exchange below fails.
    flow.swap(PKCE_VERIFIER.flow);
  }
  // The exchange runs outside the lock, so a slow GitLab call does not hold up starts or other
  // callbacks.
  return finish_gitlab_oauth(*code, flow->verifier);
}

std::chrono::milliseconds gitlab_call_limit() {
  return seconds_setting("LOOMWISE_GITLAB_LIMIT_SECONDS").value_or(std::chrono::seconds(60));
}

Result<Json> call_gitlab(std::string_view step, const std::vector<std::string>& args,
                         const std::string& secret_options) {
  const std::chrono::milliseconds limit = gitlab_call_limit();
  Result<Json> answer = curl_json_within(args, secret_options, {limit, GITLAB_ANSWER_LIMIT});
  if (answer) return answer;
  // Each failure kind gets its own message naming `step`; GITLAB_ANSWER_LIMIT >> 20 turns 1048576
  // bytes into "1".
  if (answer.error_kind() == ErrorKind::TimeLimit)
    return make_error("GitLab did not answer " + std::string(step) + " within " + limit_in_seconds(limit) + " seconds.");
  if (answer.error_kind() == ErrorKind::OutputBound)
    return make_error("GitLab's answer to " + std::string(step) + " was larger than " +
                      std::to_string(GITLAB_ANSWER_LIMIT >> 20) + " MiB.");
  return make_error("GitLab gave no answer to " + std::string(step) + ": " + answer.error() + ".");
}

Result<std::string> create_gitlab_project(const GitLabConnection& connection, std::string_view name) {
  // The token travels as a header line in curl's standard-input options, not in `args`, so it
  // stays off the command line; curl URL-encodes the name and visibility.
  Result<Json> answer = call_gitlab(
      "the project's creation",
      {"-X", "POST", "https://" + connection.host + "/api/v4/projects", "--data-urlencode",
       "name=" + std::string(name), "--data-urlencode", "visibility=private"},
      curl_config_line("header", "Authorization: Bearer " + connection.token));
  if (!answer) return make_error(answer.error());
  // A non-object answer maps to end(), so one check covers both a non-object and a missing or
  // non-text member.
  auto path = answer->is_object() ? answer->find("path_with_namespace") : answer->end();
  if (path == answer->end() || !path->is_string()) return make_error("GitLab did not create a project to push to.");
  return path->get<std::string>();
}

Status finish_gitlab_oauth(std::string_view code, std::string_view verifier) {
  std::string host = gitlab_host();
  std::optional<std::string> client_id = gitlab_client_id();
  if (!client_id) return make_error("GitLab is not configured.");

  // Every form member goes through curl's standard input: the code, the verifier and the
  // client secret never appear on a command line.
  std::string form = curl_config_line("data-urlencode", "client_id=" + *client_id) +
                     curl_config_line("data-urlencode", "grant_type=authorization_code") +
                     curl_config_line("data-urlencode", "code=" + std::string(code)) +
                     curl_config_line("data-urlencode", "redirect_uri=" + gitlab_redirect_address()) +
                     curl_config_line("data-urlencode", "code_verifier=" + std::string(verifier));
  // Without LOOMWISE_GITLAB_CLIENT_SECRET the form proves the flow through the code verifier
  // alone.
  if (std::optional<std::string> secret = setting("LOOMWISE_GITLAB_CLIENT_SECRET"))
    form += curl_config_line("data-urlencode", "client_secret=" + *secret);
  Result<Json> answer = call_gitlab("the token exchange", {"-X", "POST", "https://" + host + "/oauth/token"}, form);
  if (!answer) return make_error(answer.error());
  auto token = answer->is_object() ? answer->find("access_token") : answer->end();
  if (token == answer->end() || !token->is_string()) return make_error("GitLab gave no token for the sign-in.");

  GitLabConnection connection{host, token->get<std::string>(), ""};
  Result<Json> user = call_gitlab("the user look-up", {"https://" + host + "/api/v4/user"},
                                  curl_config_line("header", "Authorization: Bearer " + connection.token));
  // A failed or non-object user look-up leaves `user` empty instead of failing the sign-in.
  if (user && user->is_object()) connection.user = text_member(*user, "username", "");
  if (!store_gitlab_connection(connection)) return make_error("The GitLab connection could not be stored.");
  return ok_status();
}

std::vector<std::pair<std::string, std::string>> gitlab_push_env(const GitLabConnection& connection) {
  return {{"GIT_CONFIG_COUNT", "1"},
          {"GIT_CONFIG_KEY_0", "http.https://" + connection.host + "/.extraHeader"},
          {"GIT_CONFIG_VALUE_0", "Authorization: Basic " + base64_encode("oauth2:" + connection.token)}};
}

void handle_gitlab_status(const HttpRequest&, HttpResponse& response, const std::filesystem::path&) {
  std::optional<GitLabConnection> connection = load_gitlab_connection();
  // Built by hand: only the user name comes from stored data, so only it goes through json_quote.
  std::string body = "{\"configured\":";
  body += gitlab_client_id() ? "true" : "false";
  body += ",\"connected\":";
  body += connection ? "true" : "false";
  body += ",\"user\":" + json_quote(connection ? connection->user : "") + "}";
  json_response(response, 200, std::move(body));
}

void handle_oauth_start(const HttpRequest&, HttpResponse& response, const std::filesystem::path&) {
  // A missing client id and a failed random source both lead to the not-configured page.
  if (std::optional<std::string> address = start_gitlab_oauth())
    redirect_response(response, std::move(*address));
  else
    html_response(response, NOT_CONFIGURED_PAGE);
}

void handle_oauth_callback(const HttpRequest& request, HttpResponse& response,
                           const std::filesystem::path&) {
  Status connected = take_gitlab_callback(query_value(request.target, "code"), query_value(request.target, "state"));
  if (connected) {
    html_response(response, SUCCESS_PAGE);
    return;
  }
  // The reason is the program's own text, with a host name or curl's words in it.
  std::string page(FAILURE_PAGE);
  page += "<p>";
  // Replacing <, > and & makes the reason show as text rather than markup; it sits in element
  // content, where no quote needs escaping.
  for (char c : connected.error()) page += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  page += "</p>";
  html_response(response, std::move(page));
}

}  // namespace loomwise
