// Account sign-in by device code, sign-out, and the status that the account routes
// answer.
//
// Sign-in asks the account service for a user code and a verification address, opens
// the address in the user's browser and polls the service on a thread of its own until
// the user has approved it there; the token is then stored as the session
// ("auth/session.json", user-only) and the engine is restarted to pick it up. Sign-out
// removes the session and restarts the engine. The one flow's state lives in SIGN_IN.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace loomwise {

// The state of the one sign-in flow. Never stored on disk: every start is Idle.
struct SignInState {
  struct Idle {};
  // A flow was started and its poll thread runs.
  struct Pending {
    std::string user_code;
    std::string verification_uri;
  };
  // The last flow failed; `message` is shown to the user.
  struct Error {
    std::string message;
  };
  std::variant<Idle, Pending, Error> value;
};

// The process-wide sign-in state and the mutex that guards it. Holders take no other
// lock while they hold it.
struct SignInFlow {
  Mutex mutex;
  SignInState state GUARDED_BY(mutex);
  // The number of the current flow: each started flow and each sign-out takes the next
  // one, so a poll can tell whether its flow is still current.
  std::uint64_t flow GUARDED_BY(mutex) = 0;
};
inline SignInFlow& SIGN_IN = *new SignInFlow;  // never destroyed: polls may run at exit

// The status object of the account routes. Its text has the members in sorted key
// order: "email", "error", "expired", "mode", "pending", "signedIn", "userCode",
// "verificationUri"; an empty optional is written as null.
struct SignInStatus {
  std::optional<std::string> email;             // the stored session's, else null
  std::optional<std::string> error;             // the Error state's message
  bool expired = false;                         // stored session, token expired
  std::string mode;                             // gateway_mode_name of the data directory
  bool pending = false;                         // the state is Pending
  bool signed_in = false;                       // stored session, token not expired
  std::optional<std::string> user_code;         // the Pending state's
  std::optional<std::string> verification_uri;  // the Pending state's
};

// Compact JSON text of a status.
std::string sign_in_status_text(const SignInStatus& status);

// Both account requests are bounded, so a stalled account service cannot hold SIGN_IN
// (and with it every status read) for long.
inline constexpr std::chrono::seconds ACCOUNT_REQUEST_TIMEOUT{15};

// The deadline of one poll, from its start.
inline constexpr std::chrono::seconds SIGN_IN_POLL_DEADLINE{900};

// The most of an account-service answer that is read; a longer one fails the call.
inline constexpr size_t ACCOUNT_REPLY_LIMIT = 4 << 20;

// POSTs `body` to `url` with "content-type: application/json" through curl, which
// reads the body from its standard input ("-d @-"), so the body never appears on a
// command line. Parses the whole answer as JSON. None when curl cannot be started, the
// answer is not JSON, is longer than ACCOUNT_REPLY_LIMIT or `limit` passes first;
// curl's exit status and standard error are not looked at. Blocks until curl ends.
// When curl itself cannot be run and `missing` is given, it is set to the text that
// says so ("curl could not be run (...)").
std::optional<Json> curl_post_json(const std::string& url, std::string_view body,
                                   std::chrono::seconds limit = ACCOUNT_REQUEST_TIMEOUT,
                                   std::string* missing = nullptr);

// The account service's base in use: LOOMWISE_ACCOUNT_URL when set and not empty,
// else ACCOUNT_DEFAULT_BASE; used unchanged.
std::string account_base();

// "Couldn't reach <host of the base> — check your connection and try again."
std::string device_code_failure_message(std::string_view base);

// The message of a flow that ended without a token.
inline constexpr std::string_view SIGN_IN_INCOMPLETE = "Sign-in didn't complete — try again.";

// The pause before each token request: the interval clamped to 1..30 seconds.
std::chrono::seconds poll_pause(std::uint64_t interval);

// The interval member of a device-code reply: a non-negative integer, else 5.
std::uint64_t reply_interval(const Json& reply);

// The poll's clock: a monotonic "now" and a sleep. Tests replace it so that the
// pauses and the deadline pass without real waiting; by default the steady clock and
// std::this_thread::sleep_for. Any thread may set it; a poll reads it at each step.
struct PollClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
};
void set_poll_clock(PollClock clock);

// Expiry rule: the token's payload (its second "."-separated segment, trailing "="
// removed, decoded strictly as URL-safe Base64 without padding) is JSON whose "exp" is
// a non-negative 64-bit integer at or before `now` (Unix seconds). A token whose
// expiry cannot be read is not expired.
bool token_expired(std::string_view token, std::uint64_t now);
// The same against the system clock (0 before 1970).
bool token_expired(std::string_view token);

// Starts a flow, or opens the pending flow's address again (then no request is made).
// Holds SIGN_IN throughout, the device-code request included, so overlapping starts
// make one flow. A complete reply gives Pending, opens the verification address and
// starts the detached poll thread (finish_sign_in); anything else gives Error. Returns
// sign_in_status_json.
std::string start_sign_in(std::shared_ptr<AppHandle> app, const std::filesystem::path& data_dir);

// Polls base + "/device/token" until a token, an error other than
// "authorization_pending" / "slow_down", or the deadline. A token is written to
// "auth/session.json" (0600, atomically; a write failure is ignored) and returned.
std::optional<std::string> poll_device_token(const std::filesystem::path& data_dir,
                                             const std::string& device_code, std::uint64_t interval);

// Body of the poll thread of flow number `flow`: polls, then sets Idle on a token (and
// restarts the engine), whatever the state was meanwhile; without a token it sets Error
// with SIGN_IN_INCOMPLETE only while `flow` is still the current flow (a flow given up
// by sign-out, or followed by a newer one, leaves the state alone).
void finish_sign_in(std::shared_ptr<AppHandle> app, std::filesystem::path data_dir,
                    std::string device_code, std::uint64_t interval, std::uint64_t flow);

// Removes the stored session, sets Idle and restarts the engine. A running poll is not
// stopped: a later approval still signs the user in.
void sign_out(std::shared_ptr<AppHandle> app, const std::filesystem::path& data_dir);

// The SignInStatus text of the stored session, the state and the gateway mode.
std::string sign_in_status_json(const std::filesystem::path& data_dir);

}  // namespace loomwise
