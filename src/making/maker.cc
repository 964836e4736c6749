#include "making/maker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/app_values.h"
#include "base/no_destructor.h"
#include "base/curl.h"
#include "base/files.h"
#include "base/open_folder.h"
#include "base/process.h"
#include "base/session.h"
#include "base/settings.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "engine/models.h"
#include "making/core_prompt.h"
#include "making/documents.h"
#include "making/edits.h"
#include "making/library.h"
#include "making/prompts.h"
#include "projects/names.h"
#include "projects/project_lock.h"
#include "projects/repository.h"
#include "server/responses.h"

namespace loomwise {

namespace {

constexpr std::string_view CHAT_COMPLETIONS_PATH = "/v1/chat/completions";

constexpr const char* PAGE_FILE_NAME = "index.html";

// The name of a model call's body file in the system's temporary folder, before its
// ".tmp-<pid>-<n>".
constexpr std::string_view BODY_FILE_NAME = "loomwise-body";

// The progress steps in the order they are tested, with the needles whose presence in
// the document (ASCII case ignored) sends each one. "writing" needs only the start.
struct StepRule {
  std::string_view value;
  std::array<std::string_view, 4> needles;
};
constexpr std::array<StepRule, 5> STEPS = {{
    {"writing", {}},
    {"layout", {"<style", "<section", "<main", "<header"}},
    {"photos", {"<img"}},
    {"form", {"<form", "<input", "<textarea"}},
    {"final", {"</body", "</html"}},
}};
// The longest needle above, less one: how far back a search must reach into text that
// was already searched, so that a needle split over two deltas is still found.
constexpr size_t STEP_NEEDLE_OVERLAP = 8;

constexpr size_t RAW_LIMIT = 2048;

constexpr std::string_view STALLED_MESSAGE = "the model stopped answering";
constexpr std::string_view LOST_MESSAGE =
    "the connection to the model was lost before the page was finished";
constexpr std::string_view CUT_OFF_MESSAGE =
    "the model's answer was cut off before the page was finished";
constexpr std::string_view PAGE_TOO_LARGE_MESSAGE =
    "this project's page is larger than 2 MiB, too large to send to the model, so it was left as it is";
constexpr std::string_view UNSAVED_PAGE_MESSAGE =
    "the page there holds changes that are in no saved version and could not be saved, so it was left "
    "as it is: ";
constexpr std::string_view CHANGED_MEANWHILE_MESSAGE =
    "the page was changed meanwhile (by another change or a restore), so this change was not "
    "written; the page as it is now was kept";

// How long the whole-page call may stay silent once nobody reads the job's events. That
// call sends nothing until its whole answer is ready, so the streamed call's stall limit
// would cut off a slow model; this bound lies far beyond the time a model takes to write
// a whole page and only frees the job from an endpoint that never answers.
constexpr std::chrono::milliseconds WHOLE_PAGE_UNATTENDED_LIMIT = std::chrono::minutes(30);

// Linux refuses a single argument of 128 KiB or more (MAX_ARG_STRLEN) with E2BIG, and
// curl refuses configuration lines of more than 100 KiB. A body longer than one argument
// may be (the edit of a large page) goes to curl in a file of its own, read with
// "--data-binary @file"; the request on the wire is the same, since the compact JSON
// holds no line breaks.
constexpr size_t LONGEST_ARGUMENT = 128 * 1024 - 1;

Mutex CLOUD_BASE_MUTEX;
NoDestructor<std::optional<std::string>> CLOUD_BASE_OVERRIDE GUARDED_BY(CLOUD_BASE_MUTEX);


// The arguments after "-s" / "-sN" and the configuration lines for curl's standard
// input of one chat-completions POST. The key is only ever in the configuration.
class ChatCurl {
 public:
  ChatCurl(const std::string& endpoint, std::string body, const std::string& key) {
    args = {"-X", "POST", endpoint, "-H", "Content-Type: application/json"};
    config = curl_config_line("header", "Authorization: Bearer " + key);
    if (body.size() > LONGEST_ARGUMENT && write_body_file(body)) {
      args.push_back("--data-binary");
      args.push_back("@" + body_file_);
    } else {
      args.push_back("-d");
      args.push_back(std::move(body));
    }
  }
  ChatCurl(const ChatCurl&) = delete;
  ChatCurl& operator=(const ChatCurl&) = delete;
  ~ChatCurl() {
    if (!body_file_.empty()) ::unlink(body_file_.c_str());
  }

  std::vector<std::string> args;
  std::string config;

 private:
  // The body in a new file readable by this user only; false when it cannot be made.
  // Its name carries this process's pid, as the atomic writes' temporaries do, so that
  // one left by a killed run is known for stale and removed at the next start.
  bool write_body_file(std::string_view body) {
    std::error_code ec;
    std::filesystem::path temp;
    int fd = create_temporary(std::filesystem::temp_directory_path(ec) / BODY_FILE_NAME, 0600, temp);
    if (fd < 0) return false;
    std::string path = temp.string();
    bool written = write_all(fd, body);
    if (::close(fd) != 0) written = false;
    if (!written) {
      ::unlink(path.c_str());
      return false;
    }
    body_file_ = std::move(path);
    return true;
  }

  std::string body_file_;
};

// Runs curl with `flag` ("-s" or "-sN"), the call's arguments and "--config" "-", its
// standard output piped; the configuration goes in on standard input.
Result<Child> start_curl(std::string_view flag, const ChatCurl& call) {
  Command curl{.program = "curl"};
  curl.args.push_back(std::string(flag));
  curl.args.insert(curl.args.end(), call.args.begin(), call.args.end());
  curl.args.push_back("--config");
  curl.args.push_back("-");
  curl.in = Stdio::Pipe;
  curl.out = Stdio::Pipe;
  curl.err = Stdio::Null;
  Result<Child> started = spawn(curl);
  if (!started) return make_error(program_failure_text("curl", started.error()));
  // curl reads its whole configuration before it connects; a curl that has already
  // ended shows as an empty output.
  (void)write_all(started->stdin_fd(), call.config);
  started->close_stdin();
  return started;
}

// The whole standard output of a started curl, which is then waited for; none when
// the watch gives up first (curl is killed).
std::optional<std::string> watched_output(Child& child, ReaderWatch* watch) {
  std::string out;
  char buffer[16384];
  for (int fd = child.stdout_fd(); fd >= 0;) {
    if (watch && !watch->wait_readable(fd)) {
      child.kill();
      return std::nullopt;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  child.close_stdout();
  child.wait();
  return out;
}

// The first position of the document start that begins at or after `from`, in the
// order of preference: "<!doctype", "<html" (ASCII case ignored), "<<<<<<< SEARCH".
// `from` lets a caller skip text that it already knows holds none of them.
std::optional<size_t> find_document_start(std::string_view reply, size_t from) {
  auto back = [&](size_t length) { return from >= length - 1 ? from - (length - 1) : 0; };
  std::string_view doctype = "<!doctype", html = "<html";
  if (auto at = find_ignore_ascii_case(reply.substr(back(doctype.size())), doctype))
    return *at + back(doctype.size());
  if (auto at = find_ignore_ascii_case(reply.substr(back(html.size())), html))
    return *at + back(html.size());
  size_t at = reply.find(SEARCH_MARKER, back(SEARCH_MARKER.size()));
  if (at != std::string_view::npos) return at;
  return std::nullopt;
}

void send_event(int pipe, std::string_view kind, std::string_view value) {
  send_sse_event(pipe, MakeEvent{{"t", kind}, {"v", value}});
}

// The "message" string of an "error" object, none for any other form.
std::optional<std::string> error_message(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto error = value.find("error");
  if (error == value.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

// Whether a choice's finish reason says the model did not end its answer itself: it
// reached its length limit ("length", the request's max_tokens) or a content filter
// stopped it. Such an answer is the start of a page, never a page.
bool ended_before_its_end(const Json& choice) {
  auto reason = choice.find("finish_reason");
  return reason != choice.end() && (*reason == "length" || *reason == "content_filter");
}

}  // namespace

std::string make_model(const Json& body) {
  if (body.is_object()) {
    auto model = body.find("model");
    if (model != body.end() && model->is_string()) {
      const std::string& id = model->get_ref<const std::string&>();
      if (find_engine_model(id)) return id;
    }
  }
  return std::string(DEFAULT_MAKE_MODEL);
}

std::string cloud_api_base() {
  MutexLock lock(CLOUD_BASE_MUTEX);
  return *CLOUD_BASE_OVERRIDE ? **CLOUD_BASE_OVERRIDE : std::string(CLOUD_API_BASE);
}

void override_cloud_api_base(std::optional<std::string> base) {
  MutexLock lock(CLOUD_BASE_MUTEX);
  *CLOUD_BASE_OVERRIDE = std::move(base);
}

std::optional<ModelEndpoint> choose_endpoint(const std::filesystem::path& data_dir) {
  if (std::optional<Session> session = load_session(data_dir)) {
    return ModelEndpoint{
        env_or_default("LOOMWISE_GATEWAY_URL", GATEWAY_DEFAULT_BASE) + std::string(CHAT_COMPLETIONS_PATH),
        session->token};
  }
  const char* api_key = std::getenv("SCALEWAY_API_KEY");
  const char* secret_key = std::getenv("SCALEWAY_SECRET_KEY");
  std::string key = api_key ? api_key : secret_key ? secret_key : "";
  if (key.empty()) return std::nullopt;
  return ModelEndpoint{cloud_api_base() + std::string(CHAT_COMPLETIONS_PATH), std::move(key)};
}

std::string chat_completion_request(std::string_view model, std::string_view system,
                                    std::string_view user, bool stream) {
  Json body = {
      {"model", model},
      {"max_tokens", 8000},
      {"temperature", 0.4},
      {"messages",
       Json::array({Json{{"role", "system"}, {"content", system}},
                    Json{{"role", "user"}, {"content", user}}})},
  };
  if (stream) body["stream"] = true;
  return json_compact(body);
}

void send_make_error(int pipe, std::string_view message) {
  std::string line = "[loomwise] make error: ";
  line += message;
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
  send_event(pipe, "error", message);
}

void send_make_io_error(int pipe, std::string_view error_text) { send_make_error(pipe, error_text); }

bool MakeStream::take_line(std::string_view line) {
  if (line.size() < 5 || !line.starts_with("data:")) {
    if (raw_.size() < RAW_LIMIT) {
      raw_ += line;
      raw_ += '\n';
    }
    return true;
  }
  std::string_view payload = trim_white_space(line.substr(5));
  if (payload == "[DONE]") {
    finished_ = true;
    return false;
  }
  std::optional<Json> event = parse_json(payload);
  if (!event) return true;
  if (std::optional<std::string> message = error_message(*event)) {
    stream_error_ = std::move(message);
    return false;
  }
  if (!event->is_object()) return true;
  auto choices = event->find("choices");
  if (choices == event->end() || !choices->is_array() || choices->empty()) return true;
  for (const Json& choice : *choices) {
    if (!choice.is_object()) continue;
    auto reason = choice.find("finish_reason");
    if (reason != choice.end() && !reason->is_null()) finished_ = true;
    if (ended_before_its_end(choice)) cut_off_ = true;
  }
  const Json& first = (*choices)[0];
  if (!first.is_object()) return true;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return true;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return true;
  const std::string& text = content->get_ref<const std::string&>();
  if (!text.empty()) take_delta(text);
  return true;
}

void MakeStream::take_delta(std::string_view content) {
  const size_t before = reply_.size();
  reply_ += content;
  if (!start_) {
    // The reply up to `before` held no start at all, so any start ends in the new text.
    start_ = find_document_start(reply_, before);
    if (start_) step_scanned_ = *start_;
  }

  const size_t end = start_.value_or(reply_.size());
  if (said_ < end) {
    send_event(pipe_, "say", std::string_view(reply_).substr(said_, end - said_));
    said_ = end;
  }
  if (!start_) return;

  if (!sent_[0]) {
    sent_[0] = true;
    send_event(pipe_, "step", STEPS[0].value);
  }
  // Text searched before cannot hold a whole needle; only its last bytes can begin one.
  const size_t from = std::max(*start_, step_scanned_ >= STEP_NEEDLE_OVERLAP
                                            ? step_scanned_ - STEP_NEEDLE_OVERLAP
                                            : size_t{0});
  std::string_view fresh = std::string_view(reply_).substr(from);
  for (size_t i = 1; i < STEPS.size(); ++i) {
    if (sent_[i]) continue;
    for (std::string_view needle : STEPS[i].needles) {
      if (!needle.empty() && contains_ignore_ascii_case(fresh, needle)) {
        sent_[i] = true;
        send_event(pipe_, "step", STEPS[i].value);
        break;
      }
    }
  }
  step_scanned_ = reply_.size();
}

StreamEnd read_make_stream(int fd, MakeStream& stream, ReaderWatch* watch) {
  char buffer[8192];
  std::string line;
  auto finish_line = [&]() -> bool {
    std::string_view text = line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (!is_valid_utf8(text)) return false;
    return stream.take_line(text);
  };
  for (;;) {
    if (watch && !watch->wait_readable(fd)) return StreamEnd::Abandoned;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StreamEnd::Stopped;
    if (n == 0) {
      if (!line.empty()) finish_line();
      return StreamEnd::Finished;
    }
    std::string_view chunk(buffer, static_cast<size_t>(n));
    for (size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      if (!finish_line()) return StreamEnd::Stopped;
      line.clear();
    }
    line.append(chunk);
  }
}

std::optional<std::string> edit_whole_page(std::string_view system, std::string_view page,
                                           std::string_view text, std::string_view model,
                                           const std::string& endpoint, const std::string& key,
                                           ReaderWatch* watch, bool* was_cut_off) {
  std::string body =
      chat_completion_request(model, system, WHOLE_PAGE_EDIT_PROMPT(page, text), false);
  ChatCurl call(endpoint, std::move(body), key);
  Result<Child> started = start_curl("-s", call);
  if (!started) return std::nullopt;
  std::optional<std::string> output = watched_output(started.value(), watch);
  if (!output) return std::nullopt;
  std::optional<Json> answer = parse_json(*output);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto choices = answer->find("choices");
  if (choices == answer->end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  if (ended_before_its_end(first)) {
    if (was_cut_off) *was_cut_off = true;
    return std::nullopt;
  }
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  const std::string& whole = content->get_ref<const std::string&>();
  // An answer of prose (one that names or quotes tags, or none) is no page: the page it
  // would replace stays. The page is the document alone, without the words around it.
  std::optional<std::string_view> document = whole_document(whole);
  if (!document) return std::nullopt;
  return std::string(*document);
}

std::optional<std::string> edits_or_whole_page(std::optional<std::string> edited,
                                               std::string_view system, std::string_view page,
                                               std::string_view text, std::string_view model,
                                               const std::string& endpoint,
                                               const std::string& key, ReaderWatch* watch,
                                               bool* was_cut_off) {
  if (edited) return edited;
  return edit_whole_page(system, page, text, model, endpoint, key, watch, was_cut_off);
}

namespace {

namespace fs = std::filesystem;

// The project a make job works on, and its page as the job found it.
struct MakeTarget {
  std::string slug;
  fs::path dir;
  // The project folder, opened once: the page's read, its write and the commits all
  // work from it. None when it could not be opened (`why_not` says why).
  std::optional<OpenFolder> folder;
  std::string why_not;
  std::error_code made;       // why `dir` could not be made, when it could not
  std::optional<std::string> found;
  std::string current;        // the page to edit; empty for a build
  bool edit = false;

  // The page as it is now, read only from inside the project (a link on the way may
  // not lead out) and only up to MAKE_PAGE_LIMIT bytes (a larger one is none, and sets
  // *too_large when given).
  std::optional<std::string> read_page(bool* too_large = nullptr) const {
    if (!folder) return std::nullopt;
    return read_regular_file_beneath_up_to(folder->fd(), PAGE_FILE_NAME, MAKE_PAGE_LIMIT, too_large);
  }
};

// The request's project (the named one, else one named after its first words), its
// folder made, and the page there. None after an error event: a request of white space
// only, a project folder that is a link, or a page too large to go to the model.
std::optional<MakeTarget> open_make_target(const std::optional<std::string>& project, std::string_view text,
                                           int pipe) {
  if (trim_white_space(text).empty()) {
    send_make_error(pipe, "nothing to make yet");
    return std::nullopt;
  }
  MakeTarget target;
  target.slug =
      project_slug(project ? std::string_view(*project) : std::string_view(project_name_from_text(text)));
  target.dir = projects_dir() / target.slug;
  // A failure here shows in the write, which reports it.
  fs::create_directories(target.dir, target.made);
  // The page is read only from inside the project: a project folder, or an
  // "index.html", that is a link leading elsewhere (a key file, another folder) must
  // not carry what it leads to into the prompt. A page linked out counts as missing,
  // and the page written replaces the link; a folder that is a link is refused, now
  // or when the page is written.
  Result<OpenFolder> folder = OpenFolder::open(target.dir);
  if (!folder && folder.error_kind() == ErrorKind::Refused) {
    send_make_error(pipe, LINKED_FOLDER_MESSAGE);
    return std::nullopt;
  }
  if (folder) target.folder.emplace(std::move(folder.value()));
  else target.why_not = folder.error();
  // The model call runs outside the project's lock, so that no job waits for another's
  // model; the write checks under the lock that the page is still this one (another
  // job or a restore may have written meanwhile).
  bool too_large = false;
  target.found = target.read_page(&too_large);
  if (too_large) {
    send_make_error(pipe, PAGE_TOO_LARGE_MESSAGE);
    return std::nullopt;
  }
  if (project && target.found && is_valid_utf8(*target.found)) target.current = *target.found;
  target.edit = project && !trim_white_space(target.current).empty();
  return target;
}

// The system and user prompts of the streamed call, and its model: the edit prompt
// with the default model for a page to edit, else the build prompt (and its documents)
// with the request's model.
struct MakePrompts {
  std::string system;
  std::string user;
  std::string_view model;
};

MakePrompts make_prompts(const MakeTarget& target, std::string_view text, std::string_view model,
                         const std::optional<std::string>& documents) {
  MakePrompts prompts{system_prompt(asset_base(), core_prompt().body), {}, model};
  if (target.edit) {
    prompts.user = EDIT_PROMPT(target.current, text);
    prompts.model = DEFAULT_MAKE_MODEL;
  } else {
    prompts.user = BUILD_PROMPT(text);
    if (documents) prompts.user += *documents;
  }
  return prompts;
}

// The streamed call, its progress sent as it arrives: the whole reply once the stream
// said it is complete, else none after an error event (curl missing, a stall, the
// stream's error, a lost or cut-off reply, an error answer in place of a stream).
std::optional<std::string> stream_reply(const ModelEndpoint& endpoint, const MakePrompts& prompts, int pipe) {
  ChatCurl call(endpoint.url, chat_completion_request(prompts.model, prompts.system, prompts.user, true),
                endpoint.key);
  Result<Child> started = start_curl("-sN", call);
  if (!started) {
    send_make_io_error(pipe, started.error());
    return std::nullopt;
  }
  Child& child = started.value();
  if (child.stdout_fd() < 0) {
    child.kill();
    send_make_error(pipe, "could not read model output");
    return std::nullopt;
  }

  ReaderWatch watch(pipe, unattended_stall_limit());
  MakeStream stream(pipe);
  const StreamEnd end = read_make_stream(child.stdout_fd(), stream, &watch);
  child.close_stdout();
  // Once the reading has stopped before the end of the output (the stream said its
  // last word, or a line could not be read) nothing more is taken from curl: an
  // endpoint that keeps the connection open must not hold the job.
  if (end == StreamEnd::Finished) {
    child.wait();
  } else {
    child.kill();
  }
  if (end == StreamEnd::Abandoned) {
    send_make_error(pipe, STALLED_MESSAGE);
    return std::nullopt;
  }
  if (stream.stream_error()) {
    send_make_error(pipe, *stream.stream_error());
    return std::nullopt;
  }
  // Part of a reply that never said it was complete (a cut connection, an output that
  // ended early or could not be read) is not a page: it is neither written nor
  // committed. curl's exit status cannot tell this, since a stream can end cleanly
  // before its end.
  if (!stream.finished() && !stream.reply().empty()) {
    send_make_error(pipe, LOST_MESSAGE);
    return std::nullopt;
  }
  if (stream.cut_off()) {
    send_make_error(pipe, CUT_OFF_MESSAGE);
    return std::nullopt;
  }
  if (trim_white_space(stream.reply()).empty()) {
    if (std::optional<Json> raw = parse_json(trim_white_space(stream.raw()))) {
      if (std::optional<std::string> message = error_message(*raw)) {
        send_make_error(pipe, *message);
        return std::nullopt;
      }
    }
  }
  return stream.reply();
}

// The page a reply makes, and the edit blocks that made it when it was made so; any
// other page (a build, a whole-page rewrite) was made from the page the job found, as
// a whole.
struct MadePage {
  std::string page;
  std::optional<AppliedEdits> edits;
};

// The page of the reply: for a build the document in it; for an edit the page its edit
// blocks make, or the document it is, else the page of one whole-page call. None after
// an error event (a stall of that call, a cut-off answer, an empty page).
std::optional<MadePage> page_from_reply(const MakeTarget& target, const std::string& reply,
                                        const MakePrompts& prompts, std::string_view text, std::string_view model,
                                        const ModelEndpoint& endpoint, int pipe) {
  ReaderWatch whole_page_watch(pipe, WHOLE_PAGE_UNATTENDED_LIMIT);
  std::optional<std::string> page;
  bool whole_page_cut_off = false;
  std::optional<AppliedEdits> edits;
  if (target.edit && reply.find(SEARCH_MARKER) != std::string::npos) {
    edits = apply_edits(target.current, reply);
    page = edits_or_whole_page(edits ? std::optional(edits->page) : std::nullopt, prompts.system, target.current,
                               text, model, endpoint.url, endpoint.key, &whole_page_watch, &whole_page_cut_off);
  } else if (target.edit) {
    // A reply that names or quotes tags ("the lang on <html>") is no page; the model is
    // asked for the whole page, as for a reply without blocks or document.
    if (std::optional<std::string_view> document = whole_document(reply)) {
      page = std::string(*document);
    } else {
      page = edit_whole_page(prompts.system, target.current, text, model, endpoint.url, endpoint.key,
                             &whole_page_watch, &whole_page_cut_off);
    }
  } else {
    page = extract_html(reply);
  }
  if (whole_page_watch.gave_up()) {
    send_make_error(pipe, STALLED_MESSAGE);
    return std::nullopt;
  }
  if (whole_page_cut_off) {
    send_make_error(pipe, CUT_OFF_MESSAGE);
    return std::nullopt;
  }
  if (!page || trim_white_space(*page).empty()) {
    send_make_error(pipe, "the model returned an empty page");
    return std::nullopt;
  }
  return MadePage{std::move(*page), std::move(edits)};
}

// Writes the page and commits it with the request text as message, under the project's
// lock; false after an error event (the page changed meanwhile, a failed write).
bool write_made_page(const MakeTarget& target, MadePage made, std::string_view text, int pipe) {
  // The write and its commit go together: another job or a restore of this project
  // waits, so each page written is the one committed under its own message.
  ProjectLock lock(target.dir);
  if (!target.folder) {
    // A directory that could not be made gives the reason it could not ("Read-only
    // file system"), not the "No such file or directory" that follows from it.
    send_make_io_error(pipe, target.made ? errno_text(target.made.value()) : target.why_not);
    return false;
  }
  // The folder the job opened is the project's still, not swapped for a link (or
  // another folder) while the model wrote.
  if (!target.folder->still_at_its_path()) {
    send_make_error(pipe, LINKED_FOLDER_MESSAGE);
    return false;
  }
  if (std::optional<std::string> now = target.read_page(); now != target.found) {
    // Another writer changed the page since this job read it. Edit blocks are the
    // change itself and are made again to the page now there when every one of them
    // still applies; a page made as a whole from the old page would undo the other
    // change, so it is not written and the page now there stays.
    std::optional<std::string> again;
    if (made.edits && now && is_valid_utf8(*now)) again = reapply_edits(*now, made.edits->blocks);
    if (!again || trim_white_space(*again).empty()) {
      send_make_error(pipe, CHANGED_MEANWHILE_MESSAGE);
      return false;
    }
    made.page = std::move(*again);
  }
  // A page built anew replaces the one found: what the designer changed there since
  // the last version (a hand edit never saved) is committed first, so the history
  // keeps it. An edit starts from the page found and keeps its changes in itself.
  if (!target.edit && target.found && !trim_white_space(*target.found).empty()) {
    Result<bool> kept = commit_everything(*target.folder, snapshot_message("Before: " + std::string(text)));
    if (!kept) {
      send_make_error(pipe, std::string(UNSAVED_PAGE_MESSAGE) + kept.error());
      return false;
    }
  }
  // Through a temporary file renamed over the page, so that a failed write (a full
  // disk, a read-only directory) leaves the designer's existing page whole.
  Status written = write_file_atomic_at(target.folder->fd(), PAGE_FILE_NAME, made.page);
  if (!written) {
    send_make_io_error(pipe, written.error());
    return false;
  }
  git_snapshot(*target.folder, text);
  return true;
}

void send_make_done(const MakeTarget& target, bool named_project, int pipe) {
  send_sse_event(pipe, MakeEvent{
                           {"t", "done"},
                           {"project", target.slug},
                           {"dir", target.dir.string()},
                           {"preview", "/preview/" + target.slug + "/"},
                           {"text", named_project ? "Updated \u2726 Take a look on the right \u2014 anything "
                                                    "else to change?"
                                                  : "Done \u2726 It's on the right. Tell me what to "
                                                    "change, or hit Publish & share."},
                       });
}

}  // namespace

void make_page(const std::optional<std::string>& project, std::string_view text,
               std::string_view model, const std::optional<std::string>& documents, int pipe) {
  std::optional<MakeTarget> target = open_make_target(project, text, pipe);
  if (!target) return;
  const MakePrompts prompts = make_prompts(*target, text, model, documents);
  std::optional<ModelEndpoint> endpoint = choose_endpoint(data_dir());
  if (!endpoint) {
    send_make_error(pipe, "sign in to Loomwise (or set a Scaleway key) to build");
    return;
  }
  std::optional<std::string> reply = stream_reply(*endpoint, prompts, pipe);
  if (!reply) return;
  std::optional<MadePage> made = page_from_reply(*target, *reply, prompts, text, model, *endpoint, pipe);
  if (!made) return;
  if (!write_made_page(*target, std::move(*made), text, pipe)) return;
  send_make_done(*target, project.has_value(), pipe);
}

void run_make_job(std::string text, std::string model, std::optional<std::string> project,
                  Json docs, UniqueFd pipe) {
  std::optional<std::string> documents;
  if (!project) {
    documents = read_uploaded_documents(docs);
    if (!documents) documents = find_library_passages(text);
  }
  make_page(project, text, model, documents, pipe.get());
  pipe.reset();
}

void remove_stale_body_files() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (!ec) remove_stale_temporaries(dir, BODY_FILE_NAME);
}

}  // namespace loomwise
