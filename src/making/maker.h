// The one-page maker: one make request in, one self-contained "index.html" out, from a
// single streamed chat-completions call, with the progress streamed to the UI as make
// events ({"t": "say" | "step" | "error" | "done", ...}) on the job's event pipe.
//
// A new page is built from the request text (grounded in uploaded documents or library
// passages when the request names no project); the existing page of a named project is
// edited through SEARCH/REPLACE edit blocks, with one whole-page call as the fallback.
// The finished page replaces "index.html" atomically, is committed to the project's git
// history, and is announced by a "done" event that names its preview path.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unique_fd.h"
#include "making/reader_watch.h"

namespace loomwise {

// One event of a make job: {"t": kind, "v": value} for "say", "step" and "error"; the
// "done" event carries "project", "dir", "preview" and "text" in place of "v".
using MakeEvent = Json;

// The largest project page that a make reads: 2 MiB, twice what the largest context of
// any model of the table holds (256,000 tokens of about four bytes), so that every page a
// model could take is read, while a page that cannot go to a model whole is refused
// before a byte of it is read and the few copies of a page that a make holds (the
// prompt, the request body) stay small.
inline constexpr size_t MAKE_PAGE_LIMIT = size_t{2} << 20;

// The model of every edit-block call, and of a request that names no model of the table.
inline constexpr std::string_view DEFAULT_MAKE_MODEL = "mistral-small-3.2-24b-instruct-2506";

// The request's "model" when it is a JSON string equal, byte for byte, to one of the
// ENGINE_MODELS ids; DEFAULT_MAKE_MODEL for anything else.
std::string make_model(const Json& body);

// Where a model call goes and the bearer key it carries.
struct ModelEndpoint {
  std::string url;  // the full chat-completions address
  std::string key;
};

// The stored session's token with the gateway (LOOMWISE_GATEWAY_URL or its default),
// else the cloud provider's key (SCALEWAY_API_KEY when set, even to the empty text,
// else SCALEWAY_SECRET_KEY) with the cloud base; none when neither gives a key.
std::optional<ModelEndpoint> choose_endpoint(const std::filesystem::path& data_dir);

// CLOUD_API_BASE, or the base that tests have put in its place.
std::string cloud_api_base();
// Points the cloud provider's base elsewhere (a local fake); none restores the default.
void override_cloud_api_base(std::optional<std::string> base);

// The compact chat-completions body, keys sorted: "max_tokens" 8000, "messages" (system
// then user), "model", "stream" true only when `stream`, "temperature" 0.4.
std::string chat_completion_request(std::string_view model, std::string_view system,
                                    std::string_view user, bool stream);

// "[loomwise] make error: " + message on standard error, then {"t":"error","v":message}.
void send_make_error(int pipe, std::string_view message);
// send_make_error with `error_text` as it stands: the caller gives the description of
// the I/O error (errno_text, or the text of a failed Result); nothing is added to it.
void send_make_io_error(int pipe, std::string_view error_text);

// The state of one streamed reply. Each event line's delta is appended to the reply;
// the text before the document start (the first "<!doctype", else "<html", else
// "<<<<<<< SEARCH") goes out as "say" events the moment it arrives, and the progress
// steps "writing", "layout", "photos", "form", "final" go out once each as the document
// grows. Lines that are not event lines are kept in raw while it holds fewer than 2,048
// bytes. Not thread-safe; one per job.
class MakeStream {
 public:
  explicit MakeStream(int pipe) : pipe_(pipe) {}

  // One line of curl's output without its line break. False when the reading ends
  // here: a "[DONE]" payload or a stream error.
  bool take_line(std::string_view line);

  const std::string& reply() const { return reply_; }
  const std::string& raw() const { return raw_; }
  const std::optional<std::string>& stream_error() const { return stream_error_; }
  // Whether the stream said the reply is complete: a "[DONE]" payload, or a choice
  // with a "finish_reason" other than null (whatever the reason, "length" included).
  bool finished() const { return finished_; }
  // Whether a choice's finish reason was "length" (the model's length limit) or
  // "content_filter": the reply ended before the model finished it, so it is no page.
  bool cut_off() const { return cut_off_; }

 private:
  void take_delta(std::string_view content);

  int pipe_;
  std::string reply_;
  std::string raw_;
  size_t said_ = 0;
  std::optional<size_t> start_;
  size_t step_scanned_ = 0;  // reply bytes already searched for the unsent steps
  std::array<bool, 5> sent_{};
  std::optional<std::string> stream_error_;
  bool finished_ = false;
  bool cut_off_ = false;
};

// How the reading of a model's output ended.
enum class StreamEnd {
  Finished,  // the output ended (curl has closed it)
  Stopped,   // a "[DONE]" payload, a stream error, a line that is not UTF-8, a read error
  Abandoned, // nobody reads the job's events and the model has stalled (ReaderWatch)
};

// Feeds curl's output to `stream` line by line (8 KiB reads; "\n" and one "\r" before
// it dropped) until the output ends, a read fails, a line is not valid UTF-8 or the
// stream says it is done; with a watch, also when the watch gives up.
StreamEnd read_make_stream(int fd, MakeStream& stream, ReaderWatch* watch = nullptr);

// One more model call, not streamed, for the complete updated page: the page cut out of
// the answer's first choice, none on every failure (curl missing, no JSON, an error
// answer, missing or empty content, and an answer whose finish reason is "length" or
// "content_filter", which also sets `*was_cut_off` when given). Blocks until curl ends; no time limit, except that
// with a watch a stalled call ends (none) once the watch gives up. make_page gives it a
// watch of 30 minutes, never the streamed call's stall limit: this call is silent until
// its whole answer is ready.
std::optional<std::string> edit_whole_page(std::string_view system, std::string_view page,
                                           std::string_view text, std::string_view model,
                                           const std::string& endpoint, const std::string& key,
                                           ReaderWatch* watch = nullptr,
                                           bool* was_cut_off = nullptr);

// `edited` when it is a page, else edit_whole_page with the other arguments (the second
// call is made only then).
std::optional<std::string> edits_or_whole_page(std::optional<std::string> edited,
                                               std::string_view system, std::string_view page,
                                               std::string_view text, std::string_view model,
                                               const std::string& endpoint,
                                               const std::string& key,
                                               ReaderWatch* watch = nullptr,
                                               bool* was_cut_off = nullptr);

// Builds or edits the page of one request; reports only through events on `pipe`
// (writes that fail because the reader went away are ignored, and the job goes on to
// its end, unless the streamed call then stalls past unattended_stall_limit()). A reply
// counts as complete only once the stream said so ("[DONE]" or a finish reason); part
// of a reply that ends any other way is the error "the connection to the model was
// lost before the page was finished". A reply (streamed or whole-page) whose finish
// reason is "length" or "content_filter" is the error "the model's answer was cut off
// before the page was finished". On every error nothing is written or committed. The page is written and committed under the
// project's ProjectLock, and only when the page there is still the one the job read
// before its model call; when another job or a restore changed it meanwhile, the job's
// edit blocks are applied again to the page now there (written when every one of them
// applies), and any other outcome is the error "the page was changed meanwhile ..."
// with the page now there kept. Jobs never wait for each other's model calls.
// A named project whose page holds more than MAKE_PAGE_LIMIT bytes is the error "this
// project's page is larger than 2 MiB, ..." before any model call, its page kept.
// `documents` is the grounding block appended to a build prompt.
void make_page(const std::optional<std::string>& project, std::string_view text,
               std::string_view model, const std::optional<std::string>& documents, int pipe);

// The body of one make job's thread: the documents block for an unnamed request
// (uploads, else library passages), make_page, then closes the pipe, which ends the
// event stream.
void run_make_job(std::string text, std::string model, std::optional<std::string> project,
                  Json docs, UniqueFd pipe);

// A model call's request body goes to curl through a file of this process's in the
// system's temporary folder, removed when the call ends. Removes those that a run killed
// during a call left behind (see remove_stale_temporaries). Called at start-up.
void remove_stale_body_files();

}  // namespace loomwise
