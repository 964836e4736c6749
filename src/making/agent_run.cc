#include "making/agent_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A new engine session working in `dir`; none when the engine gives no text "id". A
// request without an answer within the attempt's limit is sent again until `waits`'
// session bound has passed; any other outcome (no connection, an error, an answer
// without an id) is final.
std::optional<std::string> create_session(std::string_view engine_base, const fs::path& dir,
                                          const EngineWaits& waits) {
  const auto deadline = std::chrono::steady_clock::now() + waits.session;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Result<CurlReply> reply =
        curl_call({"-X", "POST", engine_new_session_url(engine_base, dir.string()), "-H",
                   "content-type: application/json", "-d", "{}", "--max-time",
                   std::to_string(std::min(left, waits.session_attempt).count())});
    if (!reply) return std::nullopt;
    if (reply->exit_code == CURL_TIMED_OUT) continue;
    std::optional<Json> answer = parse_json(reply->body);
    if (reply->exit_code != 0 || !answer || !answer->is_object()) return std::nullopt;
    auto id = answer->find("id");
    if (id == answer->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }
}

// The outcome of the prompt post, told by its detached thread through a pipe: the text
// of a failure, then end of file; end of file alone when the engine took the prompt.
struct PromptOutcome {
  UniqueFd fd;
  std::string failure;
  bool known = false;

  // Reads what is there; true once the outcome is known.
  bool take() {
    char buffer[1024];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n > 0) {
      failure.append(buffer, static_cast<size_t>(n));
      return false;
    }
    known = true;
    fd.reset();
    return true;
  }
};

enum class StreamEnd { Idle, Ended, Failed, PromptFailed };

// Reads the reader's output line by line (each without its "\n" and one "\r" before
// it) and translates it until the session goes idle, reports an error, the output
// ends or reading fails. A line that is not UTF-8 counts as a reading failure.
//
// A failed prompt post ends the stream at once while the engine has shown no work for
// the session; once it has, the stream tells how the run ends (an engine that dies
// mid-run also fails the post, and its work so far is kept). A stream that ends
// before any work waits for the post's outcome, until `prompt_deadline`.
StreamEnd follow_stream(int out_fd, AgentTranslator& translator, int write_fd, PromptOutcome& prompt,
                        std::chrono::steady_clock::time_point prompt_deadline) {
  std::string pending;
  std::vector<Json> events;
  auto prompt_failed = [&] { return prompt.known && !prompt.failure.empty() && !translator.seen(); };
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
  auto stream_end = [&](StreamEnd end) {
    if (end != StreamEnd::Ended || translator.seen()) return end;
    while (!prompt.known) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(prompt_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{prompt.fd.get(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      prompt.take();
    }
    return prompt_failed() ? StreamEnd::PromptFailed : end;
  };
  char buffer[READ_BUFFER];
  for (;;) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {prompt.fd.get(), POLLIN, 0}};
    if (::poll(fds, prompt.known ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!prompt.known && fds[1].revents && prompt.take() && prompt_failed()) return StreamEnd::PromptFailed;
    if (!fds[0].revents) continue;
    ssize_t n = ::read(out_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the new bytes are searched for a line break, so a long line costs its length.
    size_t searched = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', searched)) != std::string::npos; start = searched = nl + 1)
      if (std::optional<StreamEnd> end = take_line(std::string_view(pending).substr(start, nl - start)))
        return stream_end(*end);
    pending.erase(0, start);
  }
  // A last line without its line break still counts.
  if (!pending.empty())
    if (std::optional<StreamEnd> end = take_line(pending)) return stream_end(*end);
  return stream_end(StreamEnd::Ended);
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
  } else if (std::optional<std::string> created = create_session(engine_base, dir, waits)) {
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
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::string error = std::strerror(errno);
    curl.kill();
    send_sse_event(write_fd, error_event("could not send the request to the engine: " + error));
    return;
  }
  PromptOutcome outcome;
  outcome.fd = UniqueFd(report[0]);
  const auto prompt_deadline = std::chrono::steady_clock::now() + waits.events + std::chrono::seconds(5);
  try {
    std::thread([prompt, session_id, base = std::string(engine_base), limit = waits.events,
                 report = UniqueFd(report[1])] {
      // A run that has ended has closed its end: the write then fails, unseen.
      if (std::optional<std::string> failure = send_engine_prompt(prompt, session_id, base, limit))
        (void)write_all(report.get(), *failure);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the post: the job stops here, without a further event.
    curl.kill();
    return;
  }

  AgentTranslator translator(session_id, request.text, prompt);
  StreamEnd end = follow_stream(curl.stdout_fd(), translator, write_fd, outcome, prompt_deadline);
  // The reader is terminated at every end; it is never waited for to finish by itself.
  curl.close_stdout();
  curl.kill();
  if (end == StreamEnd::Failed) return;
  // A stream that ends before the session is idle, or a post that fails, may be an
  // engine that went away.
  if (end != StreamEnd::Idle) note_ended_engine();
  if (end == StreamEnd::PromptFailed) {
    send_sse_event(write_fd, error_event(outcome.failure));
    return;
  }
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
