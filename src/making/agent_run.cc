#include "making/agent_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/app_values.h"
#include "base/curl.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/text.h"
#include "engine/engine_config.h"
#include "engine/lifecycle.h"
#include "making/agent_translation.h"
#include "making/engine_prompt.h"
#include "projects/dev_servers.h"
#include "projects/names.h"
#include "projects/project_lock.h"
#include "projects/repository.h"
#include "server/responses.h"
#include "server/routes.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The reader's output goes through a buffer of this size; lines of any length are
// gathered whole.
constexpr size_t READ_BUFFER = 8192;

constexpr std::chrono::milliseconds DEFAULT_TIME_LIMIT = std::chrono::seconds(600);

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Json error_event(std::string message) { return Json{{"type", "error"}, {"message", std::move(message)}}; }

// The reply to a request of the engine. A request without an answer within the
// attempt's limit is sent again until `waits`' session bound has passed; an error when
// curl cannot start or nothing answered in time. Any other outcome (no connection, an
// error status) is final and is the reply.
Result<CurlReply> ask_engine(const std::vector<std::string>& args, const EngineWaits& waits) {
  const auto deadline = Clock::now() + waits.session;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    if (left.count() <= 0) return make_error("the engine did not answer");
    std::vector<std::string> call = args;
    call.insert(call.end(), {"--max-time", std::to_string(std::min(left, waits.session_attempt).count())});
    Result<CurlReply> reply = curl_call(call);
    if (reply && reply->exit_code == CURL_TIMED_OUT) continue;
    return reply;
  }
}

// Why a reply is not the engine's 200 answer, none when it is.
std::optional<std::string> reply_failure(const CurlReply& reply) {
  if (reply.exit_code != 0)
    return reply.error.empty() ? "curl ended with status " + std::to_string(reply.exit_code) : reply.error;
  if (reply.http_status == 200) return std::nullopt;
  return engine_error_message(reply.body).value_or("the engine answered " + std::to_string(reply.http_status));
}

// A new engine session working in `dir`. An error when the engine gives no text "id":
// why curl could not be run when it is missing, else empty.
Result<std::string> create_session(std::string_view engine_base, const fs::path& dir,
                                   const EngineWaits& waits) {
  Result<CurlReply> reply = ask_engine({"-X", "POST", engine_new_session_url(engine_base, dir.string()), "-H",
                                        "content-type: application/json", "-d", "{}"},
                                       waits);
  if (!reply && !find_program("curl")) return make_error(reply.error());
  if (!reply || reply->exit_code != 0) return make_error("");
  std::optional<Json> answer = parse_json(reply->body);
  if (!answer || !answer->is_object()) return make_error("");
  auto id = answer->find("id");
  if (id == answer->end() || !id->is_string()) return make_error("");
  return id->get<std::string>();
}

// The project a given session works in, as the engine tells it: the name of the
// session's directory, which must be a project directory (DATA_DIR/"projects"/name).
// An error says why there is none (the engine does not know the session ...).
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
  if (!dir.has_filename()) dir = dir.parent_path();
  const fs::path projects = (data_dir() / "projects").lexically_normal();
  std::string name = dir.filename().string();
  std::error_code ec;
  bool in_projects = dir.parent_path() == projects || fs::equivalent(dir.parent_path(), projects, ec);
  if (!in_projects || name.empty() || name == "." || name == "..")
    return make_error("it works outside the projects (" + dir.string() + ")");
  return name;
}

// Asks the engine to stop the session's work, within `limit`. A failure other than an
// engine that is gone is told on standard error.
void abort_session(std::string_view engine_base, const std::string& session_id, std::chrono::seconds limit) {
  Result<CurlReply> reply = curl_call(
      {"-X", "POST", engine_abort_url(engine_base, session_id), "--max-time", std::to_string(limit.count())});
  std::optional<std::string> failure = reply ? reply_failure(*reply) : std::optional(reply.error());
  constexpr int CURL_COULD_NOT_CONNECT = 7;
  if (failure && !(reply && reply->exit_code == CURL_COULD_NOT_CONNECT))
    std::fprintf(stderr, "[loomwise] could not stop the engine's session %s: %s\n", session_id.c_str(),
                 failure->c_str());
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

  // Waits for the outcome until `deadline`; true once it is known.
  bool wait_until(Clock::time_point deadline) {
    while (!known) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd.get(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      take();
    }
    return true;
  }

  bool failed() const { return known && !failure.empty(); }
};

// The reader's output as lines, each without its "\n" and one "\r" before it. A last
// line without its line break still counts once the output has ended.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  bool ended() const { return ended_; }

  // The next whole line read so far; valid until the next call.
  std::optional<std::string_view> next() {
    size_t nl = pending_.find('\n', searched_);
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(pending_).substr(start_, nl - start_);
      start_ = searched_ = nl + 1;
    } else if (ended_ && start_ < pending_.size()) {
      line = std::string_view(pending_).substr(start_);
      start_ = searched_ = pending_.size();
    } else {
      searched_ = pending_.size();  // only new bytes are searched: a long line costs its length
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Reads what the descriptor has; its end, or a failed read, ends the output.
  void read_more() {
    pending_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    char buffer[READ_BUFFER];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      ended_ = true;
      return;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_;
  std::string pending_;
  size_t start_ = 0;
  size_t searched_ = 0;
  bool ended_ = false;
};

enum class StreamEnd {
  Idle,          // the session went idle after part activity
  Failed,        // the session reported an error, told already
  PromptFailed,  // the engine did not take the prompt
  Ended,         // the stream ended (or the engine's process did) before the session was idle
  Unreadable,    // a line that is not UTF-8
  TimedOut,      // the run's time limit passed first
};

// How often a run looks whether the engine's process has ended while its stream stays
// open.
constexpr std::chrono::milliseconds ENGINE_CHECK = std::chrono::seconds(1);

// Translates the stream until the session goes idle, reports an error, the output
// ends, a line is not UTF-8, `engine_gone` says the engine's process has ended, or
// `deadline` passes.
//
// A failed prompt post ends the stream at once while the engine has shown no work for
// the session; once it has, the stream tells how the run ends (an engine that dies
// mid-run also fails the post, and its work so far is kept). A stream that ends
// before any work waits for the post's outcome, until the deadline.
StreamEnd follow_stream(LineReader& reader, AgentTranslator& translator, int write_fd, PromptOutcome& prompt,
                        Clock::time_point deadline, const std::function<bool()>& engine_gone) {
  std::vector<Json> events;
  auto prompt_failed = [&] { return prompt.failed() && !translator.seen(); };
  auto ended = [&] {
    if (!translator.seen()) prompt.wait_until(deadline);
    return prompt_failed() ? StreamEnd::PromptFailed : StreamEnd::Ended;
  };
  Clock::time_point next_check = Clock::now() + ENGINE_CHECK;
  for (;;) {
    while (std::optional<std::string_view> line = reader.next()) {
      if (!is_valid_utf8(*line)) return StreamEnd::Unreadable;
      AgentStep step = translator.translate_line(*line, events);
      for (Json& event : events) send_sse_event(write_fd, std::move(event));
      events.clear();
      if (step == AgentStep::Idle) return StreamEnd::Idle;
      if (step == AgentStep::Failed) return StreamEnd::Failed;
    }
    if (reader.ended()) return ended();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return StreamEnd::TimedOut;
    if (engine_gone && now >= next_check) {
      if (engine_gone()) return ended();
      next_check = now + ENGINE_CHECK;
    }
    Clock::time_point wake = engine_gone ? std::min(deadline, next_check) : deadline;
    auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    pollfd fds[2] = {{reader.fd(), POLLIN, 0}, {prompt.fd.get(), POLLIN, 0}};
    int ready = ::poll(fds, prompt.known ? 1 : 2, static_cast<int>(std::max<long long>(timeout.count(), 0)));
    if (ready < 0 && errno != EINTR) return ended();
    if (ready <= 0) continue;
    if (!prompt.known && fds[1].revents && prompt.take() && prompt_failed()) return StreamEnd::PromptFailed;
    if (fds[0].revents) reader.read_more();
  }
}

// After the session was stopped: reads on until the engine reports it idle, the
// output ends or `grace` has passed, so that the saved version holds all the engine
// wrote. Nothing more is told.
void wait_for_idle(LineReader& reader, const AgentTranslator& translator, std::chrono::milliseconds grace) {
  const Clock::time_point deadline = Clock::now() + grace;
  for (;;) {
    while (std::optional<std::string_view> line = reader.next())
      if (translator.reports_idle(*line)) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (reader.ended() || left.count() <= 0) return;
    pollfd pfd{reader.fd(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) reader.read_more();
  }
}

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(limit.count()) / 1000);
  return text;
}

// The application's engine while one is set: the engine that the program runs.
std::shared_ptr<AppHandle> app_with_engine() {
  const std::shared_ptr<AppHandle>* app = APP_HANDLE.get();
  return app ? *app : nullptr;
}

}  // namespace

std::chrono::milliseconds agent_time_limit() {
  return seconds_setting("LOOMWISE_AGENT_LIMIT_SECONDS").value_or(DEFAULT_TIME_LIMIT);
}

void save_agent_work(const fs::path& dir, std::string_view request_text) {
  if (entry_exists(dir / "package.json") && !entry_exists(dir / ".gitignore"))
    (void)write_file_atomic(dir / ".gitignore", "node_modules/\ndist/\n");
  ProjectLock lock(dir);  // beside a make job or a restore of the same project
  git_snapshot(dir, request_text);
}

void finish_agent_run(const std::string& slug, const fs::path& dir, std::string_view request_text,
                      int write_fd) {
  save_agent_work(dir, request_text);
  std::optional<std::string> preview = ensure_dev_server(slug, dir);
  send_sse_event(write_fd, Json{{"type", "idle"},
                                {"project", slug},
                                {"preview", preview.value_or("/preview/" + slug + "/")}});
}

void run_agent_chat(const ChatRequest& request, int write_fd, std::string_view engine_base,
                    EngineWaits waits) {
  std::shared_ptr<AppHandle> app = app_with_engine();
  if (app)
    if (std::optional<std::string> failure = engine_for_chat(*app, engine_base)) {
      send_sse_event(write_fd, error_event(*failure));
      return;
    }

  // A given session works in its own project; a new one in the request's.
  std::string slug;
  std::string session_id;
  if (request.session_id) {
    Result<std::string> project = session_project(engine_base, *request.session_id, waits);
    if (!project) {
      send_sse_event(write_fd, error_event("could not continue the session: " + project.error()));
      return;
    }
    slug = std::move(project.value());
    session_id = *request.session_id;
  } else {
    slug = project_slug(request.project ? *request.project : project_name_from_text(request.text));
  }
  fs::path dir = data_dir() / "projects" / slug;
  std::error_code ec;
  fs::create_directories(dir, ec);
  (void)disable_folder_engine_config(dir, data_dir());
  const bool empty = !entry_exists(dir / "package.json") && !entry_exists(dir / "index.html");
  if (!request.session_id) {
    Result<std::string> created = create_session(engine_base, dir, waits);
    if (!created) {
      const std::string why = created.error().empty() ? "" : ": " + created.error();
      send_sse_event(write_fd, error_event("could not start a session" + why));
      return;
    }
    session_id = std::move(created.value());
  }
  send_sse_event(write_fd, Json{{"type", "session"}, {"id", session_id}});

  // The reader follows the engine's instance stream of the session's directory: the one
  // that carries the assistant's messages, parts, deltas and the session's status. It
  // and the prompt post are bounded beyond the run's own limit, the abort and its grace.
  const Clock::time_point deadline = Clock::now() + waits.limit;
  const std::chrono::milliseconds backstop = waits.limit + waits.abort_grace + 2 * waits.call;
  Command reader{.program = "curl"};
  reader.args = {"-sN", "--max-time", curl_seconds(backstop), engine_instance_events_url(engine_base, dir.string())};
  reader.out = Stdio::Pipe;
  Result<Child> started = spawn(reader);
  if (!started) {
    send_sse_event(write_fd, error_event(program_failure_text("curl", started.error())));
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
  try {
    std::thread([prompt, session_id, base = std::string(engine_base), backstop, report = UniqueFd(report[1])] {
      // A run that has ended has closed its end: the write then fails, unseen.
      if (std::optional<std::string> failure = send_engine_prompt(prompt, session_id, base, backstop))
        (void)write_all(report.get(), *failure);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the post: the job stops here, without a further event.
    curl.kill();
    return;
  }

  AgentTranslator translator(session_id, request.text, prompt);
  LineReader lines(curl.stdout_fd());
  std::function<bool()> engine_gone;
  if (app) engine_gone = [app] { return ended_engine_status(app->engine()).has_value(); };
  StreamEnd end = follow_stream(lines, translator, write_fd, outcome, deadline, engine_gone);
  // An engine that was killed (by the system's out-of-memory killer, say) leaves its
  // commands running without it: they are ended now, not at the next chat.
  if (end == StreamEnd::Ended && app) (void)end_what_an_ended_engine_started(app->engine(), std::chrono::seconds(1));
  if (end != StreamEnd::Idle && end != StreamEnd::Failed && end != StreamEnd::PromptFailed) {
    // The engine may still be at work on the session: it is stopped, and what it wrote
    // is kept.
    // Only the engine that this program started is asked: after its end, whatever holds
    // the port now is sent nothing.
    if (!app || engine_serves(app->engine(), engine_base))
      abort_session(engine_base, session_id, waits.call);
    if (end != StreamEnd::Ended) wait_for_idle(lines, translator, waits.abort_grace);
  }
  // The reader is terminated at every end; it is never waited for to finish by itself.
  curl.close_stdout();
  curl.kill();
  // A session that is idle or stopped answers its post: the run lets it return first.
  outcome.wait_until(Clock::now() + std::chrono::seconds(waits.call));
  switch (end) {
    case StreamEnd::Failed:
      return;
    case StreamEnd::PromptFailed:
      send_sse_event(write_fd, error_event(outcome.failure));
      return;
    case StreamEnd::Idle:
      finish_agent_run(slug, dir, request.text, write_fd);
      return;
    case StreamEnd::Ended:
    case StreamEnd::Unreadable:
    case StreamEnd::TimedOut:
      break;
  }
  save_agent_work(dir, request.text);
  send_sse_event(write_fd, error_event(end == StreamEnd::TimedOut
                                           ? "the engine did not finish within " + seconds_text(waits.limit) + " seconds"
                                       : end == StreamEnd::Ended ? "the engine stopped before it finished"
                                                                 : "the engine's events could not be read"));
}

void run_chat_job(ChatRequest request, UniqueFd write_end, std::string engine_base) {
  run_agent_chat(request, write_end.get(), engine_base, EngineWaits{.limit = agent_time_limit()});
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
