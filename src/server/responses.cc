/*
 * Fills in a caller's HttpResponse for the route handlers and reads JSON bodies and query values
 * out of requests. Each answer helper sets the status, appends headers and sets the body, or for
 * an event stream the stream. The JSON answers are layered: json_error wraps json_response, which
 * adds the CORS headers after json_response_no_cors. All three string readers go through
 * json_optional_string. Headers are only ever appended, so calling two helpers on one response
 * repeats headers.
 */
#include "server/responses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace loomwise {

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  // Names are compared without regard to ASCII case, and when a name repeats, the first header
  // wins.
  for (const auto& [key, value] : headers)
    if (equals_ignore_ascii_case(key, name))
      return value;
  return std::nullopt;
}

void add_cors_headers(HttpResponse& response) {
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(CONTROL_ORIGIN));
  response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
}

void json_response_no_cors(HttpResponse& response, int status, std::string json) {
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(json);
}

void json_response(HttpResponse& response, int status, std::string json) {
  // Content-Type is appended first, then the three CORS headers.
  json_response_no_cors(response, status, std::move(json));
  add_cors_headers(response);
}

void json_error(HttpResponse& response, int status, std::string_view message) {
  // The message goes through json_quote rather than between bare quotes, giving a body such as
  // {"error":"not found"}.
  json_response(response, status, "{\"error\":" + json_quote(message) + "}");
}

void html_response(HttpResponse& response, std::string_view fragment) {
  response.status = 200;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.body =
      "<!doctype html><meta charset=utf8><body style=\"font-family:ui-monospace,monospace;"
      "background:#f4efe6;color:#1c1a17;display:grid;place-items:center;height:100vh;"
      "text-align:center\">";
  // The fragment is appended as is, so it is read as markup, not as text.
  response.body += fragment;
  response.body += "</body>";
}

void text_response(HttpResponse& response, int status, std::string text) {
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
  response.body = std::move(text);
}

void empty_cors_response(HttpResponse& response) {
  response.status = 204;
  add_cors_headers(response);
  response.body.clear();
}

void redirect_response(HttpResponse& response, std::string location) {
  response.status = 302;
  response.headers.emplace_back("Location", std::move(location));
  response.body.clear();
}

void event_stream_response(HttpResponse& response, bool with_cors,
                           std::function<void(UniqueFd write_end)> job) {
  int ends[2];
  // O_CLOEXEC keeps both ends from being inherited by programs this process starts with exec.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    json_error(response, 500, errno_text(errno));
    return;
  }
  // Both ends are owned before the thread starts, so if starting it throws, unwinding closes them.
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // A failure to start the thread throws std::system_error: fatal to the request
  // thread, which the server answers 500 with an empty body.
  std::thread(std::move(job), std::move(write_end)).detach();
  // The job may already be writing; the pipe holds its bytes until the server reads the read end,
  // which reaches end of file once the job drops its write end.
  response.status = 200;
  if (with_cors) add_cors_headers(response);
  response.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.stream = std::move(read_end);
}

void send_sse_event(int write_fd, Json event) {
  // For the event {"t":"done"} the frame is data: {"t":"done"} followed by a blank line, which
  // ends the event. Newlines in strings are escaped, so the data stays on one line.
  std::string frame = "data: ";
  frame += json_compact(event);
  frame += "\n\n";
  (void)write_all(write_fd, frame);
}

Json read_json_body(const HttpRequest& request) {
  std::optional<Json> parsed = parse_json(request.body);
  // A failed parse reads as a JSON null, which every field reader below treats as having no
  // members.
  return parsed ? std::move(*parsed) : Json(nullptr);
}

std::string json_string_field(const Json& body, std::string_view key) {
  return json_optional_string(body, key).value_or(std::string());
}

std::optional<std::string> json_optional_string(const Json& body, std::string_view key) {
  // Null, arrays and scalars give none, so a body that is not an object reads as if the key were
  // missing.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> json_nonempty_string(const Json& body, std::string_view key) {
  std::optional<std::string> text = json_optional_string(body, key);
  // A present but empty string becomes none; a missing member or one that is not a string is none
  // already.
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string_view> query_part(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  // For "/a?x=1?y=2" the query is "x=1".
  return rest.substr(0, rest.find('?'));
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  std::optional<std::string_view> query = query_part(target);
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    size_t eq = piece.find('=');
    // Without an "=", substr(0, npos) is the whole piece, so a bare "code" matches the key "code".
    if (piece.substr(0, eq) == key) {
      // A bare key ends the search, so in "code&code=1" the later piece is never examined.
      if (eq == std::string_view::npos) return std::nullopt;
      // Only the first "=" splits the piece: "code=a=b" gives "a=b". For "state=x&code=abc", the
      // first piece has the key "state", the loop moves past the "&", and "code=abc" gives "abc".
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace loomwise
