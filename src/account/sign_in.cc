/*
 * Implements the device-code sign-in behind the account routes. start_sign_in holds SIGN_IN.mutex
 * while it asks the service for a code through curl_post_json, then detaches a thread running
 * finish_sign_in. That thread calls poll_device_token, which writes the session file on a token;
 * finish_sign_in then sets the state and restarts the engine. The flow counter, advanced by each
 * started flow and each sign-out, lets a finished poll tell whether it may still report failure.
 * sign_in_status_json merges the stored session, the state and the gateway mode into the route's
 * status text.
 */
#include "account/sign_in.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/browser.h"
#include "base/no_destructor.h"
#include "base/files.h"
#include "base/process.h"
#include "base/session.h"
#include "base/settings.h"
#include "base/text.h"
#include "engine/engine_config.h"
#include "engine/lifecycle.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

// Guards only the poll clock cell, not SIGN_IN.
Mutex clock_mutex;

// Built on first use with the steady clock and a real sleep, and never destroyed. Callers must
// hold clock_mutex, as the REQUIRES annotation checks.
PollClock& clock_cell() REQUIRES(clock_mutex) {
  static NoDestructor<PollClock> clock(PollClock{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); },
  });
  return *clock;
}

// Returns a copy taken under the lock, so a poll keeps the clock it fetched even if set_poll_clock
// replaces the cell later.
PollClock current_clock() {
  MutexLock lock(clock_mutex);
  return clock_cell();
}

// An empty optional becomes JSON null, as the status text requires.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The pointer points into `object` and stays valid only while that Json lives unchanged; it is
// null for a non-object, a missing member or a non-string member.
const std::string* string_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The host of an address: the authority without user information and port, an IPv6
// literal with its brackets. Empty when the address has no authority.
std::string host_of(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' is used, so an '@' inside the user information does not cut the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    // An unclosed bracket keeps the whole authority as the host.
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string out(host);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Replaces the state, whatever it was; SIGN_IN is held only for that.
void set_state(decltype(SignInState::value) value) {
  MutexLock lock(SIGN_IN.mutex);
  SIGN_IN.state.value = std::move(value);
}

// The engine restart runs on a thread of its own; when none can be started the caller
// goes on (the new credential then takes effect at the next engine start).
void restart_engine_in_background(std::shared_ptr<AppHandle> app) {
  if (!app) return;
  try {
    spawn_engine_restart(std::move(app));
  } catch (const std::system_error&) {
    std::fputs("[loomwise] failed to spawn thread\n", stderr);
  }
}

void write_session(const fs::path& data_dir, const std::string& token, const std::string& email) {
  // A failure here is ignored. The atomic write then fails too and is also ignored, so the poll
  // still returns the token.
  std::error_code ignored;
  fs::create_directories(data_dir / "auth", ignored);
  Json session = Json::object();
  session["email"] = email;
  session["token"] = token;
  (void)write_file_atomic(data_dir / "auth" / "session.json", json_pretty(session), 0600);
}

}  // namespace

std::string sign_in_status_text(const SignInStatus& status) {
  Json out = Json::object();
  out["email"] = optional_text(status.email);
  out["error"] = optional_text(status.error);
  out["expired"] = status.expired;
  out["mode"] = status.mode;
  out["pending"] = status.pending;
  out["signedIn"] = status.signed_in;
  out["userCode"] = optional_text(status.user_code);
  out["verificationUri"] = optional_text(status.verification_uri);
  return json_compact(out);
}

std::optional<Json> curl_post_json(const std::string& url, std::string_view body,
                                   std::chrono::seconds limit, std::string* missing) {
  Command command{.program = "curl"};
  command.args = {"-s", "-X", "POST", url, "-H", "content-type: application/json",
                  "-d", "@-", "--max-time", std::to_string(limit.count()),
                  "--max-filesize", std::to_string(ACCOUNT_REPLY_LIMIT)};
  command.in = Stdio::Pipe;
  command.out = Stdio::Pipe;
  command.err = Stdio::Null;
  // curl enforces its own bound only for an answer that announces its size: the runner's
  // bound holds for every answer.
  Result<Output> run = run_command(command, body, std::nullopt, ACCOUNT_REPLY_LIMIT);
  if (!run.ok()) {
    // Only a curl that cannot be found sets `missing`. A timeout or an overlong answer leaves it
    // empty, so the caller uses the host message.
    if (missing && !find_program("curl")) *missing = program_failure_text("curl", run.error());
    return std::nullopt;
  }
  // curl's exit status is not checked: any output that parses as JSON is the answer.
  return parse_json(run->out);
}

std::string account_base() { return env_or_default("LOOMWISE_ACCOUNT_URL", ACCOUNT_DEFAULT_BASE); }

std::string device_code_failure_message(std::string_view base) {
  std::string host = host_of(base);
  // A base without "://" has no host, so the whole base is shown.
  if (host.empty()) host = base;
  return "Couldn't reach " + host + " — check your connection and try again.";
}

std::chrono::seconds poll_pause(std::uint64_t interval) {
  // Examples: 0 gives 1 s, 45 gives 30 s, 5 stays 5 s.
  if (interval < 1) interval = 1;
  if (interval > 30) interval = 30;
  return std::chrono::seconds(static_cast<std::int64_t>(interval));
}

std::uint64_t reply_interval(const Json& reply) {
  if (!reply.is_object()) return 5;
  auto it = reply.find("interval");
  if (it == reply.end()) return 5;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A negative number, a float, a missing member or a non-object reply all fall back to 5.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 5;
}

void set_poll_clock(PollClock clock) {
  MutexLock lock(clock_mutex);
  clock_cell() = std::move(clock);
}

bool token_expired(std::string_view token, std::uint64_t now) {
  // Example: "h.p.s" gives payload "p". "h.p" gives "p" as well, and a token without any '.' is
  // never expired.
  size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  std::optional<std::string> bytes = base64url_decode(payload);
  if (!bytes) return false;
  std::optional<Json> claims = parse_json(*bytes);
  if (!claims || !claims->is_object()) return false;
  auto exp = claims->find("exp");
  if (exp == claims->end()) return false;
  std::uint64_t expiry = 0;
  if (exp->is_number_unsigned()) {
    expiry = exp->get<std::uint64_t>();
  } else if (exp->is_number_integer() && exp->get<std::int64_t>() >= 0) {
    expiry = static_cast<std::uint64_t>(exp->get<std::int64_t>());
  } else {
    return false;
  }
  // An expiry equal to `now` already counts as expired.
  return expiry <= now;
}

bool token_expired(std::string_view token) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before 1970 gives negative seconds, clamped to 0.
  return token_expired(token, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

std::string start_sign_in(std::shared_ptr<AppHandle> app, const fs::path& data_dir) {
  {
    MutexLock lock(SIGN_IN.mutex);
    // A start while a flow is pending only reopens its address, so repeated clicks make no new
    // codes.
    if (const auto* pending = std::get_if<SignInState::Pending>(&SIGN_IN.state.value)) {
      open_in_browser(pending->verification_uri);
    } else {
      const std::string base = account_base();
      std::string missing;
      // This request runs under SIGN_IN.mutex. ACCOUNT_REQUEST_TIMEOUT bounds how long status
      // readers wait on it.
      std::optional<Json> reply = curl_post_json(base + "/device/code", "{}", ACCOUNT_REQUEST_TIMEOUT, &missing);
      const std::string* uri = nullptr;
      const std::string* user_code = nullptr;
      const std::string* device_code = nullptr;
      if (reply) {
        // The complete address, which carries the code, is preferred over the bare one.
        uri = string_member(*reply, "verification_uri_complete");
        if (!uri) uri = string_member(*reply, "verification_uri");
        user_code = string_member(*reply, "user_code");
        device_code = string_member(*reply, "device_code");
      }
      if (!uri || !user_code || !device_code) {
        // Without curl no host was ever tried: the message says what is missing.
        SIGN_IN.state.value = SignInState::Error{missing.empty() ? device_code_failure_message(base) : missing};
      } else {
        // The poll thread starts first, so that a failure to start it leaves no
        // Pending state without a poll behind it. It cannot change the state before
        // this lock is released.
        try {
          // The thread is given flow + 1 before the counter moves. If the constructor throws, the
          // counter stays as it was and the state becomes Error.
          std::thread(finish_sign_in, app, data_dir, *device_code, reply_interval(*reply), SIGN_IN.flow + 1).detach();
          ++SIGN_IN.flow;
          SIGN_IN.state.value = SignInState::Pending{*user_code, *uri};
          open_in_browser(*uri);
        } catch (const std::system_error&) {
          std::fputs("[loomwise] failed to spawn thread\n", stderr);
          SIGN_IN.state.value = SignInState::Error{"failed to spawn thread"};
        }
      }
    }
  }
  // This call locks SIGN_IN itself, so it comes after the block above has released the lock.
  return sign_in_status_json(data_dir);
}

std::optional<std::string> poll_device_token(const fs::path& data_dir, const std::string& device_code,
                                             std::uint64_t interval) {
  const std::string url = account_base() + "/device/token";
  Json request = Json::object();
  request["device_code"] = device_code;
  const std::string body = json_compact(request);
  const std::chrono::seconds pause = poll_pause(interval);
  const PollClock clock = current_clock();
  // The deadline comes from the fetched clock. Each step sleeps before its request, so the first
  // request waits one full pause.
  const auto deadline = clock.now() + SIGN_IN_POLL_DEADLINE;
  while (clock.now() < deadline) {
    clock.sleep(pause);
    std::optional<Json> reply = curl_post_json(url, body);
    // An unreachable service or a non-JSON answer is retried until the deadline.
    if (!reply) continue;
    if (const std::string* token = string_member(*reply, "access_token")) {
      const std::string* email = string_member(*reply, "email");
      write_session(data_dir, *token, email ? *email : std::string());
      return *token;
    }
    // A reply with neither a token nor an error keeps polling.
    if (const std::string* error = string_member(*reply, "error")) {
      // The pause stays the same after slow_down: the interval is never lengthened.
      if (*error != "authorization_pending" && *error != "slow_down") return std::nullopt;
    }
  }
  return std::nullopt;
}

void finish_sign_in(std::shared_ptr<AppHandle> app, fs::path data_dir, std::string device_code,
                    std::uint64_t interval, std::uint64_t flow) {
  std::optional<std::string> token = poll_device_token(data_dir, device_code, interval);
  if (!token) {
    MutexLock lock(SIGN_IN.mutex);
    // Only the flow that is still current reports the failure. A sign-out or a newer start in the
    // meantime leaves the state alone.
    if (SIGN_IN.flow == flow) SIGN_IN.state.value = SignInState::Error{std::string(SIGN_IN_INCOMPLETE)};
    return;
  }
  // A token sets Idle even when a sign-out has advanced the flow meanwhile.
  set_state(SignInState::Idle{});
  restart_engine_in_background(std::move(app));
}

void sign_out(std::shared_ptr<AppHandle> app, const fs::path& data_dir) {
  std::error_code ignored;
  // A missing session file is not an error here.
  fs::remove(data_dir / "auth" / "session.json", ignored);
  {
    MutexLock lock(SIGN_IN.mutex);
    ++SIGN_IN.flow;  // a flow still polling is no longer the current one
    SIGN_IN.state.value = SignInState::Idle{};
  }
  restart_engine_in_background(std::move(app));
}

std::string sign_in_status_json(const fs::path& data_dir) {
  // The session file is read outside the lock, so other status readers are not held up by the
  // disk.
  std::optional<Session> session = load_session(data_dir);
  SignInStatus status;
  {
    MutexLock lock(SIGN_IN.mutex);
    if (const auto* pending = std::get_if<SignInState::Pending>(&SIGN_IN.state.value)) {
      status.pending = true;
      status.user_code = pending->user_code;
      status.verification_uri = pending->verification_uri;
    } else if (const auto* error = std::get_if<SignInState::Error>(&SIGN_IN.state.value)) {
      status.error = error->message;
    }
  }
  if (session) {
    status.email = session->email;
    status.expired = token_expired(session->token);
    // signed_in is false both without a session and with an expired token; expired tells the two
    // apart.
    status.signed_in = !status.expired;
  }
  status.mode = std::string(gateway_mode_name(gateway_mode(data_dir)));
  return sign_in_status_text(status);
}

}  // namespace loomwise
