/*
 * Runs the curl program through run_command and turns what it prints into parsed JSON or a
 * status-and-body reply. curl_json and curl_json_within share run_curl_json, which puts "-s" and
 * an optional "--max-time" before the caller's arguments and, with secret options, points
 * "--config" at standard input, whose text curl_config_line and curl_config_quote build. curl_call
 * instead has curl append the HTTP status after the body, then splits it off.
 */
#include "base/curl.h"

#include <charconv>
#include <cstdio>

#include "base/process.h"
#include "base/text.h"

namespace loomwise {

// Only the five characters that have escapes in curl's configuration syntax are changed, and every
// other byte, non-ASCII included, is copied as is: a"b becomes "a\"b".
std::string curl_config_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string curl_config_line(std::string_view option, std::string_view value) {
  // Long option names are written without their dashes, as curl's own examples do.
  while (!option.empty() && option.front() == '-') option.remove_prefix(1);
  std::string line(option);
  line += " = ";
  line += curl_config_quote(value);
  line += '\n';
  return line;
}

// Milliseconds become decimal seconds with three places: 2500 ms gives "2.500", and 0 ms gives
// "0.000".
std::string curl_seconds(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(limit.count()) / 1000);
  return text;
}

namespace {

Result<Output> run_curl_json(const std::vector<std::string>& args, const std::optional<std::string>& secret_options,
                             const std::optional<CurlBounds>& bounds) {
  Command command{.program = "curl"};
  command.args.reserve(args.size() + 5);
  command.args.push_back("-s");
  if (bounds) command.args.insert(command.args.end(), {"--max-time", curl_seconds(bounds->time)});
  command.args.insert(command.args.end(), args.begin(), args.end());
  if (secret_options) {
    // curl reads these options from standard input, so no secret is ever visible on
    // the command line (ps, /proc/<pid>/cmdline).
    command.args.push_back("--config");
    command.args.push_back("-");
    command.in = Stdio::Pipe;
  }
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  // Without bounds, run_command gets no time or output limit. With them, curl is killed one second
  // after its own "--max-time", so curl's own limit normally ends it first and reports exit status
  // 28.
  if (!bounds) return run_command(command, secret_options ? *secret_options : std::string());
  return run_command(command, secret_options ? *secret_options : std::string(),
                     bounds->time + std::chrono::seconds(1), bounds->max_output);
}

}  // namespace

std::optional<Json> curl_json(const std::vector<std::string>& args,
                              const std::optional<std::string>& secret_options) {
  Result<Output> run = run_curl_json(args, secret_options, std::nullopt);
  if (!run.ok() || !run->input_complete) return std::nullopt;
  return parse_json(run->out);
}

Result<Json> curl_json_within(const std::vector<std::string>& args,
                              const std::optional<std::string>& secret_options, const CurlBounds& bounds) {
  // "-S" has curl say why it failed, on standard error; the body stays as it was.
  std::vector<std::string> shown = {"-S"};
  shown.insert(shown.end(), args.begin(), args.end());
  Result<Output> run = run_curl_json(shown, secret_options, bounds);
  if (!run) return make_error(program_failure_text("curl", run.error()), run.error_kind());
  // A time-out is a run that finished with a status, not a failed start, so it is told apart here
  // before the output is looked at.
  if (run->status == CURL_TIMED_OUT) return make_error("timed out", ErrorKind::TimeLimit);
  if (run->input_complete)
    if (std::optional<Json> answer = parse_json(run->out)) return std::move(*answer);
  std::string_view said = trim_white_space(run->err);
  return make_error(said.empty() ? std::string("no JSON answer") : "no JSON answer: " + utf8_lossy(said));
}

Result<CurlReply> curl_call(const std::vector<std::string>& args, std::optional<std::string_view> input) {
  Command command{.program = "curl"};
  command.args = {"-sS"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // The status goes last on standard output, on a line of its own ("000": no answer).
  command.args.insert(command.args.end(), {"-w", "\n%{http_code}"});
  if (input) command.in = Stdio::Pipe;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  Result<Output> run = run_command(command, input.value_or(std::string_view()));
  if (!run) return make_error(program_failure_text("curl", run.error()));
  CurlReply reply;
  reply.exit_code = run->status;
  // The last newline is the one that "-w" wrote, so a body that itself holds newlines stays whole:
  // "{}\n200" gives the body "{}" and the status 200. With no newline at all, the body stays empty
  // and the status 0.
  size_t cut = run->out.rfind('\n');
  if (cut != std::string::npos) {
    std::string_view status = std::string_view(run->out).substr(cut + 1);
    auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), reply.http_status);
    // A last line that is not wholly digits gives 0; "000", curl's mark for no answer, parses to 0
    // as well.
    if (ec != std::errc() || end != status.data() + status.size()) reply.http_status = 0;
    reply.body = run->out.substr(0, cut);
  }
  reply.error = std::string(trim_white_space(run->err));
  return reply;
}

}  // namespace loomwise
