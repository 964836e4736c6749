// The core prompt: the house-style part of the maker's system prompt. It is fetched
// from a text file on the web host, reused while it is less than ten minutes old, and
// replaced by a built-in copy when no fetch has been accepted yet.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace loomwise {

struct CorePrompt {
  std::string body;                    // what goes into the system prompt
  std::optional<std::string> version;  // named by a first line "VERSION:"; never in a prompt
};

// The built-in core prompt: ASCII lines ended by "\r\n", the first "VERSION: ...".
extern const std::string_view FALLBACK_CORE_PROMPT;

// Trimmed text; a first line "VERSION: v" followed by a line feed gives the version v
// (trimmed) and the rest (trimmed) as the body, anything else is all body.
CorePrompt parse_core_prompt(std::string_view text);

// LOOMWISE_PROMPT_CORE_URL when set and non-empty, else SITE_BASE +
// "/_config/make-prompt-core.txt".
std::string core_prompt_address();

// True when a fetch's output may serve as the core prompt: curl exited 0 with valid
// UTF-8 that is not only white space and holds "DESIGN SYSTEM" (an error page of the
// web host delivered with status 0 lacks it).
bool core_prompt_acceptable(int curl_status, std::string_view output);

// The most a core prompt fetch reads; a host that sends more is refused (the built-in
// copy takes its place like any rejected answer), so a host that streams fast cannot
// grow the program's memory. A real core prompt is some KiB.
inline constexpr size_t CORE_PROMPT_MAX_BYTES = 4u << 20;

// Runs curl "-s" "--max-time" "4" on the address: the output when acceptable, else none.
// An answer larger than CORE_PROMPT_MAX_BYTES is none as soon as it passes that size.
// Silent on every failure.
std::optional<std::string> fetch_core_prompt(const std::string& address);

// The last accepted core prompt and when it was fetched (monotonic clock). One per
// process (CORE_PROMPT_CACHE); the mutex is held only to read or replace the entry,
// never during a fetch, so two makes may fetch at once and the one stored last stays.
class CorePromptCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Fetch = std::function<std::optional<std::string>()>;

  // An entry at most 599 whole seconds old is used without a fetch. Otherwise `fetch`
  // runs unlocked: an accepted text is parsed and stored with `now()` taken after the
  // fetch; a rejected fetch falls back to the entry of any age, else to the built-in
  // prompt, which is never stored. Never fails.
  CorePrompt lookup(const Fetch& fetch, const std::function<Clock::time_point()>& now = Clock::now);

  void clear();

 private:
  struct Entry {
    CorePrompt prompt;
    Clock::time_point fetched;
  };
  Mutex mutex_;
  std::optional<Entry> entry_ GUARDED_BY(mutex_);
};

inline CorePromptCache& CORE_PROMPT_CACHE = *new CorePromptCache;  // never destroyed: makes may run at exit

// The core prompt of one make: CORE_PROMPT_CACHE with the real fetch.
CorePrompt core_prompt();

}  // namespace loomwise
