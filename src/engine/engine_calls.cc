/*
 * Sends the engine's session requests through curl_call and reads their JSON answers. ask_engine
 * resends attempts that time out until the session bound passes; create_session and
 * session_project go through it. abort_session makes a single bounded call. reply_failure turns
 * any reply that is not a 200 answer into a reason, preferring the text engine_error_message
 * finds.
 */
#include "engine/engine_calls.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/json.h"
#include "base/process.h"
#include "engine/engine_interface.h"
#include "server/control_server.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Why a reply is not the engine's 200 answer, none when it is.
std::optional<std::string> reply_failure(const CurlReply& reply) {
  // curl's own failure is checked first, using its error text or else its exit status. The HTTP
  // status only counts once curl ended with 0.
  if (reply.exit_code != 0)
    return reply.error.empty() ? "curl ended with status " + std::to_string(reply.exit_code) : reply.error;
  if (reply.http_status == 200) return std::nullopt;
  return engine_error_message(reply.body).value_or("the engine answered " + std::to_string(reply.http_status));
}

}  // namespace

Result<CurlReply> ask_engine(const std::vector<std::string>& args, const EngineWaits& waits) {
  const auto deadline = Clock::now() + waits.session;
  for (;;) {
    // The time left is rounded up to whole seconds: 0.4 s left becomes 1 s, so only a deadline
    // that has already passed gives 0 or less.
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    if (left.count() <= 0) return make_error(ENGINE_DID_NOT_ANSWER);
    std::vector<std::string> call = args;
    // Each attempt gets the smaller of the time left and session_attempt. With 60 and 5, every
    // attempt gets 5 s until less than 5 s remains.
    call.insert(call.end(), {"--max-time", std::to_string(std::min(left, waits.session_attempt).count())});
    Result<CurlReply> reply = curl_call(call);
    // Only a curl timeout is retried; a refused connection, a failed start or an HTTP error status
    // returns at once.
    if (reply && reply->exit_code == CURL_TIMED_OUT) continue;
    return reply;
  }
}

Result<std::string> create_session(std::string_view engine_base, const fs::path& dir,
                                   const EngineWaits& waits) {
  Result<CurlReply> reply = ask_engine({"-X", "POST", engine_new_session_url(engine_base, dir.string()), "-H",
                                        "content-type: application/json", "-d", "{}"},
                                       waits);
  // Only these two failures keep their text; any other failure, including a non-200 reply, becomes
  // an empty error.
  if (!reply && (reply.error() == ENGINE_DID_NOT_ANSWER || !find_program("curl"))) return make_error(reply.error());
  if (!reply || reply->exit_code != 0) return make_error("");
  std::optional<Json> answer = parse_json(reply->body);
  if (!answer || !answer->is_object()) return make_error("");
  auto id = answer->find("id");
  if (id == answer->end() || !id->is_string()) return make_error("");
  return id->get<std::string>();
}

Result<std::string> session_project(std::string_view engine_base, const std::string& session_id,
                                    const EngineWaits& waits) {
  Result<CurlReply> reply = ask_engine({engine_session_url(engine_base, session_id)}, waits);
  if (!reply) return make_error(reply.error());
  if (std::optional<std::string> failure = reply_failure(*reply)) return make_error(*failure);
  std::optional<Json> answer = parse_json(reply->body);
  const Json* directory = nullptr;
  if (answer && answer->is_object())
    if (auto it = answer->find("directory"); it != answer->end() && it->is_string() && !it->empty()) directory = &*it;
  if (!directory) return make_error("the engine gave no directory for it");
  fs::path dir = fs::path(directory->get<std::string>()).lexically_normal();
  // A trailing separator leaves an empty filename. For example, "/d/projects/x/" is replaced by
  // its parent path "/d/projects/x", whose filename is "x".
  if (!dir.has_filename()) dir = dir.parent_path();
  const fs::path projects = (data_dir() / "projects").lexically_normal();
  std::string name = dir.filename().string();
  std::error_code ec;
  // fs::equivalent catches a projects folder reached through another spelling or a symlink.
  // Because ec is passed, a missing path counts as no match instead of throwing.
  bool in_projects = dir.parent_path() == projects || fs::equivalent(dir.parent_path(), projects, ec);
  if (!in_projects || name.empty() || name == "." || name == "..")
    return make_error("it works outside the projects (" + dir.string() + ")");
  return name;
}

bool abort_session(std::string_view engine_base, const std::string& session_id, std::chrono::seconds limit) {
  Result<CurlReply> reply = curl_call(
      {"-X", "POST", engine_abort_url(engine_base, session_id), "--max-time", std::to_string(limit.count())});
  std::optional<std::string> failure = reply ? reply_failure(*reply) : std::optional(reply.error());
  constexpr int CURL_COULD_NOT_CONNECT = 7;
  // curl exit status 7 means no connection could be made, i.e. the engine is gone, so it stays
  // quiet. Every other failure, timeouts included, is printed.
  if (failure && !(reply && reply->exit_code == CURL_COULD_NOT_CONNECT))
    std::fprintf(stderr, "[loomwise] could not stop the engine's session %s: %s\n", session_id.c_str(),
                 failure->c_str());
  // Only a curl timeout gives false; an error answer or a refused connection still gives true.
  return !(reply && reply->exit_code == CURL_TIMED_OUT);
}

std::optional<std::string> engine_error_message(std::string_view body) {
  std::optional<Json> answer = parse_json(body);
  if (!answer || !answer->is_object() || !answer->contains("data") || !(*answer)["data"].is_object())
    return std::nullopt;
  const Json& message = (*answer)["data"].value("message", Json());
  if (!message.is_string()) return std::nullopt;
  return message.get<std::string>();
}

}  // namespace loomwise
