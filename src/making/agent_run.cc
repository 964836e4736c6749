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

AgentEvent error_event(std::string message) { return Json{{"type", "error"}, {"message", std::move(message)}}; }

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

enum class RunEnd {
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
RunEnd follow_stream(LineReader& reader, AgentTranslator& translator, int write_fd, PromptOutcome& prompt,
                        Clock::time_point deadline, const std::function<bool()>& engine_gone) {
  std::vector<AgentEvent> events;
  auto prompt_failed = [&] { return prompt.failed() && !translator.seen(); };
  auto ended = [&] {
    if (!translator.seen()) prompt.wait_until(deadline);
    return prompt_failed() ? RunEnd::PromptFailed : RunEnd::Ended;
  };
  Clock::time_point next_check = Clock::now() + ENGINE_CHECK;
  for (;;) {
    while (std::optional<std::string_view> line = reader.next()) {
      if (!is_valid_utf8(*line)) return RunEnd::Unreadable;
      AgentStep step = translator.translate_line(*line, events);
      for (AgentEvent& event : events) send_sse_event(write_fd, std::move(event));
      events.clear();
      if (step == AgentStep::Idle) return RunEnd::Idle;
      if (step == AgentStep::Failed) return RunEnd::Failed;
    }
    if (reader.ended()) return ended();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return RunEnd::TimedOut;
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
    if (!prompt.known && fds[1].revents && prompt.take() && prompt_failed()) return RunEnd::PromptFailed;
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

// A session call of the run. When it gets no answer in time from the program's own
// engine, that engine is started again (once, however many chats find it silent), and
// the call is made once more of the new one; an error says why not.
Result<std::string> ask_restarting(AppHandle* app, std::string_view engine_base,
                                   const std::function<Result<std::string>()>& call) {
  const std::optional<unsigned> asked = app ? serving_engine_start(engine_of(*app), engine_base) : std::nullopt;
  Result<std::string> answer = call();
  if (answer || answer.error() != ENGINE_DID_NOT_ANSWER || !asked) return answer;
  if (std::optional<std::string> failure = restart_silent_engine(*app, *asked)) return make_error(*failure);
  if (std::optional<std::string> failure = engine_for_chat(*app, engine_base))
    return make_error("the engine stopped answering and was started again, but " + *failure);
  return call();
}

// Where a run works: the project, its directory (made when missing) and the session.
// `empty` tells that the directory held no page and no package before the run.
struct RunPlace {
  std::string slug;
  fs::path dir;
  std::string session_id;
  bool empty = false;
  // The project folder as the run opened it, and the engine configuration entries set
  // aside for the run's length (put back before its commit, or when it ends otherwise).
  std::optional<OpenFolder> folder;
  std::optional<EngineConfigSetAside> aside;
};

// The run's project and session: a given session works in its own project, found by
// asking the engine; a new one is opened in the request's. Sends the "session" event;
// none after an "error" event that says why there is no session.
std::optional<RunPlace> open_run_place(const ChatRequest& request, int write_fd, std::string_view engine_base,
                                       const EngineWaits& waits, AppHandle* app) {
  RunPlace place;
  if (request.session_id) {
    Result<std::string> project =
        ask_restarting(app, engine_base, [&] { return session_project(engine_base, *request.session_id, waits); });
    if (!project) {
      send_sse_event(write_fd, error_event("could not continue the session: " + project.error()));
      return std::nullopt;
    }
    place.slug = std::move(project.value());
    place.session_id = *request.session_id;
  } else {
    place.slug = project_slug(request.project ? *request.project : project_name_from_text(request.text));
  }
  place.dir = data_dir() / "projects" / place.slug;
  std::error_code ec;
  fs::create_directories(place.dir, ec);
  Result<OpenFolder> folder = OpenFolder::open(place.dir);
  if (!folder) {
    send_sse_event(write_fd, error_event(folder.error_kind() == ErrorKind::Refused ? std::string(LINKED_FOLDER_MESSAGE)
                                                                                    : folder.error()));
    return std::nullopt;
  }
  place.folder.emplace(std::move(folder.value()));
  place.aside.emplace(*place.folder, data_dir());
  place.empty = !entry_exists(place.dir / "package.json") && !entry_exists(place.dir / "index.html");
  if (!request.session_id) {
    Result<std::string> created =
        ask_restarting(app, engine_base, [&] { return create_session(engine_base, place.dir, waits); });
    if (!created) {
      const std::string why = created.error().empty() ? "" : ": " + created.error();
      send_sse_event(write_fd, error_event("could not start a session" + why));
      return std::nullopt;
    }
    place.session_id = std::move(created.value());
  }
  send_sse_event(write_fd, Json{{"type", "session"}, {"id", place.session_id}});
  return place;
}

// The reader: a curl child that follows the engine's instance stream of the session's
// directory, the one that carries the assistant's messages, parts, deltas and the
// session's status, for at most `backstop`. None after an "error" event.
std::optional<Child> start_event_reader(std::string_view engine_base, const fs::path& dir,
                                        std::chrono::milliseconds backstop, int write_fd) {
  Command reader{.program = "curl"};
  reader.args = {"-sN", "--max-time", curl_seconds(backstop), engine_instance_events_url(engine_base, dir.string())};
  reader.out = Stdio::Pipe;
  Result<Child> started = spawn(reader);
  if (!started) {
    send_sse_event(write_fd, error_event(program_failure_text("curl", started.error())));
    return std::nullopt;
  }
  Child curl = std::move(started.value());
  if (curl.stdout_fd() < 0) {
    curl.kill();
    send_sse_event(write_fd, error_event("could not read engine events"));
    return std::nullopt;
  }
  return curl;
}

// Posts the prompt on a detached thread, bounded by `backstop`; its outcome comes back
// through the returned pipe. None when the post cannot be made: the reader is then
// ended, after an "error" event when no pipe could be had (no thread ends the job
// without a further event).
std::optional<PromptOutcome> post_prompt(const std::string& prompt, const std::string& session_id,
                                         std::string_view engine_base, std::chrono::milliseconds backstop,
                                         Child& reader, int write_fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::string error = std::strerror(errno);
    reader.kill();
    send_sse_event(write_fd, error_event("could not send the request to the engine: " + error));
    return std::nullopt;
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
    reader.kill();
    return std::nullopt;
  }
  return outcome;
}

// After a stream that did not end with the session idle or failed: the engine may
// still be at work on the session, so it is stopped, and the run reads on a little so
// that what the engine wrote is all kept. Only the engine that this program started is
// asked: after its end, whatever holds the port now is sent nothing.
//
// The program's own engine that does not answer the stop either is started again, so
// that the next chat finds one that works; the run then waits for nothing more. True
// when that happened.
bool stop_unfinished_session(RunEnd end, AppHandle* app, std::string_view engine_base,
                             const std::string& session_id, LineReader& lines, const AgentTranslator& translator,
                             const EngineWaits& waits) {
  // An engine that was killed (by the system's out-of-memory killer, say) leaves its
  // commands running without it: they are ended now, not at the next chat.
  if (end == RunEnd::Ended && app) (void)end_what_an_ended_engine_started(engine_of(*app), std::chrono::seconds(1));
  if (end == RunEnd::Idle || end == RunEnd::Failed || end == RunEnd::PromptFailed) return false;
  const std::optional<unsigned> asked = app ? serving_engine_start(engine_of(*app), engine_base) : std::nullopt;
  if (!app || asked) {
    if (!abort_session(engine_base, session_id, waits.call) && asked) {
      if (std::optional<std::string> failure = restart_silent_engine(*app, *asked))
        std::fprintf(stderr, "[loomwise] %s\n", failure->c_str());
      return true;
    }
  }
  if (end != RunEnd::Ended) wait_for_idle(lines, translator, waits.abort_grace);
  return false;
}

// The run's last word: nothing more after a failure the session reported, the prompt's
// failure, the end steps after an idle session, else what the engine wrote is saved and
// one "error" says why the run ended.
//
// A run stopped at its time limit says so, and how long it really took when its end
// took a second or more beyond the limit; `restarted` tells that the engine did not
// answer the stop either and was started again.
void report_run_end(RunEnd end, const PromptOutcome& outcome, const RunPlace& place, std::string_view request_text,
                    const EngineWaits& waits, Clock::time_point began, bool restarted, int write_fd) {
  switch (end) {
    case RunEnd::Failed:
      return;
    case RunEnd::PromptFailed:
      send_sse_event(write_fd, error_event(outcome.failure));
      return;
    case RunEnd::Idle:
      finish_agent_run(place.slug, place.dir, request_text, write_fd);
      return;
    case RunEnd::Ended:
    case RunEnd::Unreadable:
    case RunEnd::TimedOut:
      break;
  }
  save_agent_work(place.dir, request_text);
  std::string message = end == RunEnd::TimedOut ? "the engine did not finish within " + seconds_text(waits.limit) + " seconds"
                        : end == RunEnd::Ended  ? "the engine stopped before it finished"
                                                : "the engine's events could not be read";
  if (restarted) message += ", and it did not answer: it was started again";
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  if (end == RunEnd::TimedOut && took >= waits.limit + std::chrono::seconds(1))
    message += " (the chat ended after " + std::to_string(took.count()) + " seconds)";
  send_sse_event(write_fd, error_event(std::move(message)));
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
  const Clock::time_point began = Clock::now();
  std::shared_ptr<AppHandle> app = app_with_engine();
  if (app)
    if (std::optional<std::string> failure = engine_for_chat(*app, engine_base)) {
      send_sse_event(write_fd, error_event(*failure));
      return;
    }
  std::optional<RunPlace> place = open_run_place(request, write_fd, engine_base, waits, app.get());
  if (!place) return;

  // The reader and the prompt post are bounded beyond the run's own limit, the abort
  // and its grace.
  const Clock::time_point deadline = Clock::now() + waits.limit;
  const std::chrono::milliseconds backstop = waits.limit + waits.abort_grace + 2 * waits.call;
  std::optional<Child> curl = start_event_reader(engine_base, place->dir, backstop, write_fd);
  if (!curl) return;
  std::string prompt = place->empty ? std::string(SCAFFOLD_PROMPT) + request.text : request.text;
  std::optional<PromptOutcome> outcome = post_prompt(prompt, place->session_id, engine_base, backstop, *curl, write_fd);
  if (!outcome) return;

  AgentTranslator translator(place->session_id, request.text, prompt);
  LineReader lines(curl->stdout_fd());
  std::function<bool()> engine_gone;
  if (app) engine_gone = [app] { return ended_engine_status(engine_of(*app)).has_value(); };
  RunEnd end = follow_stream(lines, translator, write_fd, *outcome, deadline, engine_gone);
  const bool restarted = stop_unfinished_session(end, app.get(), engine_base, place->session_id, lines, translator, waits);
  // The reader is terminated at every end; it is never waited for to finish by itself.
  curl->close_stdout();
  curl->kill();
  // A session that is idle or stopped answers its post: the run lets it return first.
  outcome->wait_until(Clock::now() + std::chrono::seconds(waits.call));
  // The project's own files are as they were before the run is committed.
  place->aside->put_back();
  report_run_end(end, *outcome, *place, request.text, waits, began, restarted, write_fd);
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
