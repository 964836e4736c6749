// The forms of answer that every route uses, and the request readers they share.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unique_fd.h"
#include "server/http.h"

namespace loomwise {

// "http://127.0.0.1:4272": the control server's own origin.
inline constexpr std::string_view CONTROL_ORIGIN = "http://127.0.0.1:4272";

// Appends the three CORS headers, in their fixed order.
void add_cors_headers(HttpResponse& response);

// "Content-Type" "application/json", then the CORS headers; `json` is the body as given.
void json_response(HttpResponse& response, int status, std::string json);
// "Content-Type" "application/json" only.
void json_response_no_cors(HttpResponse& response, int status, std::string json);
// {"error": message} with the CORS headers.
void json_error(HttpResponse& response, int status, std::string_view message);
// 200, "text/html; charset=utf-8", the page frame around `fragment`.
void html_response(HttpResponse& response, std::string_view fragment);
// "text/plain; charset=UTF-8" with the given status ("forbidden", "not found").
void text_response(HttpResponse& response, int status, std::string text);
// 204 with the CORS headers and no body.
void empty_cors_response(HttpResponse& response);
// 302 with "Location" and no body.
void redirect_response(HttpResponse& response, std::string location);

// Starts an event-stream answer: creates the pipe, starts `job` on a detached thread
// with the write end (the job owns it and closes it by dropping it), and sets the 200
// answer with the read end as its body ("/api/make" passes with_cors = true). When the
// pipe cannot be made, answers json 500 {"error": text} with CORS headers instead.
void event_stream_response(HttpResponse& response, bool with_cors,
                           std::function<void(UniqueFd write_end)> job);

// Writes "data: " + the compact JSON of `event` + "\n\n" straight to the pipe. A failed
// write (the client has gone) is ignored; the rest of that event is dropped.
void send_sse_event(int write_fd, Json event);

// The body parsed as JSON: null when it is empty, not UTF-8 or not one JSON document.
Json read_json_body(const HttpRequest& request);
// The member's text when it is a JSON string, else "".
std::string json_string_field(const Json& body, std::string_view key);
// The member's text when it is a JSON string, else none.
std::optional<std::string> json_optional_string(const Json& body, std::string_view key);
// The member's text when it is a JSON string of at least one character, else none.
std::optional<std::string> json_nonempty_string(const Json& body, std::string_view key);

// The query part of a target: after the first "?" up to the next "?" or the end;
// none when the target has no "?".
std::optional<std::string_view> query_part(std::string_view target);
// The raw value of the first piece of the target's query (pieces split at "&") whose key,
// the text before its first "=", is `key`: none when that piece has no "=" or no piece
// has the key. Nothing is percent-decoded.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

}  // namespace loomwise
