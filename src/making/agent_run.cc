#include "making/agent_run.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/lifecycle.h"
#include "making/agent_translation.h"
#include "making/engine_prompt.h"
#include "projects/dev_servers.h"
#include "projects/git_snapshot.h"
#include "projects/names.h"
#include "projects/project_lock.h"
#include "server/control_server.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

// The reader's output goes through a buffer of this size; lines of any length are
// gathered whole.
constexpr size_t READ_BUFFER = 8192;

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Json error_event(std::string message) { return Json{{"type", "error"}, {"message", std::move(message)}}; }

// A new engine session working in `dir`; none when the engine gives no text "id" within
// `limit`.
std::optional<std::string> create_session(std::string_view engine_base, const fs::path& dir,
                                          std::chrono::seconds limit) {
  std::optional<Json> answer =
      curl_json({"-X", "POST", engine_new_session_url(engine_base, dir.string()), "-H",
                 "content-type: application/json", "-d", "{}", "--max-time",
                 std::to_string(limit.count())});
  if (!answer || !answer->is_object()) return std::nullopt;
  auto id = answer->find("id");
  if (id == answer->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

enum class StreamEnd { Idle, Ended, Failed };

// Reads the reader's output line by line (each without its "\n" and one "\r" before
// it) and translates it until the session goes idle, reports an error, the output
// ends or reading fails. A line that is not UTF-8 counts as a reading failure.
StreamEnd follow_stream(int out_fd, AgentTranslator& translator, int write_fd) {
  std::string pending;
  std::vector<Json> events;
  // Translates one line; a value when the stream is done with.
  auto take_line = [&](std::string_view line) -> std::optional<StreamEnd> {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return StreamEnd::Ended;
    AgentStep step = translator.translate_line(line, events);
    for (Json& event : events) send_sse_event(write_fd, std::move(event));
    events.clear();
    if (step == AgentStep::Idle) return StreamEnd::Idle;
    if (step == AgentStep::Failed) return StreamEnd::Failed;
    return std::nullopt;
  };
  char buffer[READ_BUFFER];
  for (;;) {
    ssize_t n = ::read(out_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes are searched for a line break, so a long line costs its length.
    size_t searched = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', searched)) != std::string::npos; start = searched = nl + 1)
      if (std::optional<StreamEnd> end = take_line(std::string_view(pending).substr(start, nl - start)))
        return *end;
    pending.erase(0, start);
  }
  // A last line without its line break still counts.
  if (!pending.empty())
    if (std::optional<StreamEnd> end = take_line(pending)) return *end;
  return StreamEnd::Ended;
}

// When the engine the program started has ended by itself (it crashed or was killed),
// says so on standard error; the ended child is reaped here, so it does not linger as a
// zombie until the next stop. It stays stored: only a sign-in or sign-out starts the
// engine again.
void note_ended_engine() {
  const std::shared_ptr<AppHandle>* app = APP_HANDLE.get();
  if (!app || !*app) return;
  if (std::optional<int> status = ended_engine_status((*app)->engine()))
    std::fprintf(stderr, "[loomwise] the engine is not running (it ended with status %d)\n", *status);
}

}  // namespace

std::string project_name_from_text(std::string_view text) {
  std::string name;
  int words = 0;
  size_t pos = 0;
  bool in_word = false;
  while (pos < text.size() && words <= 4) {
    size_t start = pos;
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (++words > 4) break;
      if (!name.empty()) name += ' ';
      in_word = true;
    }
    name.append(text.substr(start, pos - start));
  }
  return name;
}

void finish_agent_run(const std::string& slug, const fs::path& dir, std::string_view request_text,
                      int write_fd) {
  if (entry_exists(dir / "package.json") && !entry_exists(dir / ".gitignore"))
    (void)write_file_atomic(dir / ".gitignore", "node_modules/\ndist/\n");
  {
    ProjectLock lock(dir);  // beside a make job or a restore of the same project
    git_snapshot(dir, request_text);
  }
  std::optional<std::string> preview = ensure_dev_server(slug, dir);
  send_sse_event(write_fd, Json{{"type", "idle"},
                                {"project", slug},
                                {"preview", preview.value_or("/preview/" + slug + "/")}});
}

void run_agent_chat(const ChatRequest& request, int write_fd, std::string_view engine_base,
                    EngineWaits waits) {
  std::string name = request.project ? *request.project : project_name_from_text(request.text);
  std::string slug = project_slug(name);
  fs::path dir = data_dir() / "projects" / slug;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const bool empty = !entry_exists(dir / "package.json") && !entry_exists(dir / "index.html");

  std::string session_id;
  if (request.session_id) {
    session_id = *request.session_id;
  } else if (std::optional<std::string> created = create_session(engine_base, dir, waits.session)) {
    session_id = std::move(*created);
  } else {
    note_ended_engine();
    send_sse_event(write_fd, error_event("could not start a session"));
    return;
  }
  send_sse_event(write_fd, Json{{"type", "session"}, {"id", session_id}});

  // The reader follows the engine's instance stream of this directory: the one that
  // carries the assistant's messages, parts, deltas and the session's status.
  Command reader{.program = "curl"};
  reader.args = {"-sN", "--max-time", std::to_string(waits.events.count()),
                 engine_instance_events_url(engine_base, dir.string())};
  reader.out = Stdio::Pipe;
  Result<Child> started = spawn(reader);
  if (!started) {
    send_sse_event(write_fd, error_event(started.error()));
    return;
  }
  Child curl = std::move(started.value());
  if (curl.stdout_fd() < 0) {
    curl.kill();
    send_sse_event(write_fd, error_event("could not read engine events"));
    return;
  }

  std::string prompt = empty ? std::string(SCAFFOLD_PROMPT) + request.text : request.text;
  try {
    std::thread(send_engine_prompt, prompt, session_id, std::string(engine_base), waits.events).detach();
  } catch (const std::system_error&) {
    // No thread for the post: the job stops here, without a further event.
    curl.kill();
    return;
  }

  AgentTranslator translator(session_id, request.text, prompt);
  StreamEnd end = follow_stream(curl.stdout_fd(), translator, write_fd);
  // The reader is terminated at every end; it is never waited for to finish by itself.
  curl.close_stdout();
  curl.kill();
  if (end == StreamEnd::Failed) return;
  // A stream that ends before the session is idle may be an engine that went away.
  if (end == StreamEnd::Ended) note_ended_engine();
  finish_agent_run(slug, dir, request.text, write_fd);
}

void run_chat_job(ChatRequest request, UniqueFd write_end, std::string engine_base) {
  run_agent_chat(request, write_end.get(), engine_base);
  write_end.reset();
}

ChatRequest chat_request_from_body(const Json& body) {
  return ChatRequest{json_string_field(body, "text"), json_nonempty_string(body, "sessionId"),
                     json_nonempty_string(body, "project")};
}

void handle_chat(const HttpRequest& request, HttpResponse& response, const fs::path&) {
  ChatRequest chat = chat_request_from_body(read_json_body(request));
  event_stream_response(response, false, [chat = std::move(chat)](UniqueFd write_end) mutable {
    run_chat_job(std::move(chat), std::move(write_end));
  });
}

}  // namespace loomwise
