/*
 * Helpers for end-to-end tests of the real engine. set_engine_environment edits this process's
 * environment, so it must run before the engine is started for the engine to inherit it.
 * wait_until_engine_answers then polls the engine's sessions URL until it answers. chat_events and
 * reply_of drive one chat through the control server and join its text, and processes_running
 * scans /proc for an exact command line.
 */
#include "support/engine_e2e.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/engine_interface.h"
#include "server/control_server.h"
#include "support/chat_stream.h"

namespace loomwise::testing {

void set_engine_environment(const std::filesystem::path& engine, const std::string& registry_base,
                            const std::string& gateway_base) {
  ::setenv("OPENCODE_BIN", engine.c_str(), 1);
  ::setenv("OPENCODE_DISABLE_MODELS_FETCH", "1", 1);
  ::setenv("OPENCODE_DISABLE_AUTOUPDATE", "1", 1);
  ::setenv("OPENCODE_DISABLE_SHARE", "1", 1);
  ::setenv("OPENCODE_DISABLE_LSP_DOWNLOAD", "1", 1);
  ::setenv("npm_config_registry", (registry_base + "/").c_str(), 1);
  ::setenv("LOOMWISE_GATEWAY_URL", gateway_base.c_str(), 1);
  ::setenv("LOOMWISE_GIT_EMAIL", "maker@loomwise.test", 1);
  ::unsetenv("SCALEWAY_API_KEY");
  ::unsetenv("SCALEWAY_SECRET_KEY");
}

bool wait_until_engine_answers() {
  for (int i = 0; i < 60; ++i) {
    // Only a JSON array counts as an answer; a refused connection or any other reply leads to
    // another try. Curl's 3 s limit comes on top of the 500 ms sleeps, so the worst case runs past
    // the 30 s of sleeps.
    std::optional<Json> sessions = curl_json({"--max-time", "3", engine_sessions_url(ENGINE_BASE)});
    if (sessions && sessions->is_array()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

std::vector<Json> chat_events(const std::string& project, const std::string& text,
                              const std::function<void(const Json&)>& on_event) {
  // The 120 s is post_chat's limit on each wait for data, not on the whole chat.
  return post_chat({{"text", text}, {"project", project}}, std::chrono::seconds(120), on_event).events;
}

std::string reply_of(const std::vector<Json>& events) {
  std::string reply;
  for (const Json& e : events)
    if (e["type"] == "text") reply += e["delta"].get<std::string>();
  return reply;
}

std::vector<pid_t> processes_running(const std::string& argv) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only entries whose names are all digits are processes, so "self" and other entries are
    // skipped; this also keeps the stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = read_file(entry.path() / "cmdline").value_or("");  // empty for a zombie
    // cmdline separates the words with NULs and ends with one, so "sleep\0 30\0" becomes "sleep 30
    // " and then "sleep 30". A word that itself holds a space then matches the same as two words.
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (!line.empty() && line.back() == ' ') line.pop_back();
    if (line == argv) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace loomwise::testing
