// The one way the program's own code calls a web service: the outside program curl.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace loomwise {

// A value quoted for curl's configuration syntax: in double quotes, with backslash and
// double quote escaped (and line breaks written as \n, \r, \t).
std::string curl_config_quote(std::string_view value);

// One configuration line "name = "value"" for the secret options of curl_json.
std::string curl_config_line(std::string_view option, std::string_view value);

// Runs curl with "-s" and `args`; with `secret_options` also "--config" "-" and the
// options written to curl's standard input. Parses the whole standard output as one
// JSON document. None when curl cannot be started, its input cannot be written or the
// output is not exactly one JSON document; the exit status is not examined. Blocks
// until curl ends.
std::optional<Json> curl_json(const std::vector<std::string>& args,
                              const std::optional<std::string>& secret_options = std::nullopt);

// The bounds of one call to a web service that may never answer.
struct CurlBounds {
  std::chrono::milliseconds time;  // the whole call, connection included
  size_t max_output;               // bytes of standard output or error
};

// As curl_json, within `bounds`: curl is given the time as "--max-time" and is killed
// when it runs a second longer (a name look-up that hangs), or as soon as its output
// passes the bound. The error: "timed out", "output too large", the system's text when
// curl cannot be started, or "no JSON answer" (curl's own message after it when it
// gave one: "no JSON answer: curl: (7) Failed to connect ...").
Result<Json> curl_json_within(const std::vector<std::string>& args,
                              const std::optional<std::string>& secret_options, const CurlBounds& bounds);

// A time limit as curl's "--max-time" takes it: decimal seconds ("2.500").
std::string curl_seconds(std::chrono::milliseconds limit);

// curl's exit status when its time limit ("--max-time") ended the transfer.
inline constexpr int CURL_TIMED_OUT = 28;

// What one curl call brought back, for callers that must tell an answer from none.
struct CurlReply {
  int exit_code = 0;    // curl's exit status (CURL_TIMED_OUT: no answer within the limit)
  int http_status = 0;  // the answer's status; 0 when no HTTP answer came
  std::string body;
  std::string error;    // curl's own message ("curl: (7) Failed to connect ..."), trimmed
};

// Runs curl with "-sS" and `args`, and has it report the answer's status after the
// body. With `input`, curl's standard input is a pipe that is given it (for
// "--data-binary" "@-"), so a body of any size stays off the command line. An error
// only when curl cannot be started ("curl could not be run (...)" when it is missing).
// Blocks until curl ends.
Result<CurlReply> curl_call(const std::vector<std::string>& args,
                            std::optional<std::string_view> input = std::nullopt);

}  // namespace loomwise
