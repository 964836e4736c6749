// Fuzzes the reading of the model's streamed reply. The input after its first byte is
// curl's output; it is fed to one stream line by line, and to another through a pipe in
// packets whose size the first byte picks, so that lines are cut across reads. Both must
// end in the same state with the same events, and the reader must tell how it ended. The events are "say" events carrying a
// prefix of the reply up to (at most a marker's length past) the document start, then
// "writing" and each later step once, each sent exactly when its needles are in the
// document.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "making/edits.h"
#include "making/maker.h"

namespace {

constexpr size_t PIPE_SIZE = 1 << 20;
// The longest document start marker, less one: how far the "say" text may reach past
// the start when a marker arrives split over two deltas.
constexpr size_t MARKER_SLACK = 13;

struct Step {
  std::string_view value;
  std::vector<std::string_view> needles;
};
const std::array<Step, 5> STEPS = {{
    {"writing", {}},
    {"layout", {"<style", "<section", "<main", "<header"}},
    {"photos", {"<img"}},
    {"form", {"<form", "<input", "<textarea"}},
    {"final", {"</body", "</html"}},
}};

// A pipe whose write end takes a whole execution's events without blocking, and whose
// read end is drained after each execution.
struct EventPipe {
  int read_end = -1;
  int write_end = -1;
};

EventPipe open_event_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETPIPE_SZ, PIPE_SIZE) < 0 ||
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    std::perror("event pipe");
    std::abort();
  }
  return {fds[0], fds[1]};
}

std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

bool starts_document(std::string_view text) {
  return loomwise::find_ignore_ascii_case(text.substr(0, 9), "<!doctype") == size_t{0} ||
         loomwise::find_ignore_ascii_case(text.substr(0, 5), "<html") == size_t{0} ||
         text.starts_with(loomwise::SEARCH_MARKER);
}

bool holds_needle(std::string_view text, const Step& step) {
  for (std::string_view needle : step.needles)
    if (loomwise::contains_ignore_ascii_case(text, needle)) return true;
  return false;
}

// Checks the events of one stream against its reply.
void check_events(std::string_view frames, const loomwise::MakeStream& stream) {
  const std::string& reply = stream.reply();
  std::string said;
  std::array<bool, STEPS.size()> sent{};
  bool stepped = false;
  while (!frames.empty()) {
    if (!frames.starts_with("data: ")) __builtin_trap();
    size_t end = frames.find("\n\n");
    if (end == std::string_view::npos) __builtin_trap();
    std::optional<loomwise::Json> event = loomwise::parse_json(frames.substr(6, end - 6));
    frames.remove_prefix(end + 2);
    if (!event || !event->is_object() || event->size() != 2) __builtin_trap();
    const loomwise::Json& t = (*event)["t"];
    const loomwise::Json& v = (*event)["v"];
    if (!t.is_string() || !v.is_string()) __builtin_trap();
    if (t == "say") {
      if (stepped || v.get_ref<const std::string&>().empty()) __builtin_trap();
      said += v.get_ref<const std::string&>();
      continue;
    }
    if (t != "step") __builtin_trap();
    size_t i = 0;
    while (i < STEPS.size() && STEPS[i].value != v.get_ref<const std::string&>()) ++i;
    if (i == STEPS.size() || sent[i] || (i == 0) == stepped) __builtin_trap();
    sent[i] = true;
    stepped = true;
  }
  if (!reply.starts_with(said)) __builtin_trap();
  if (!sent[0]) {
    // No document start: everything was said, and nothing in it starts a document.
    if (said != reply) __builtin_trap();
    for (size_t at = 0; at < reply.size(); ++at)
      if (starts_document(std::string_view(reply).substr(at))) __builtin_trap();
    return;
  }
  // The document starts at most a marker's length before the end of what was said.
  const size_t earliest = said.size() >= MARKER_SLACK ? said.size() - MARKER_SLACK : 0;
  bool found = false;
  for (size_t at = earliest; at <= said.size() && !found; ++at)
    found = starts_document(std::string_view(reply).substr(at));
  if (!found) __builtin_trap();
  for (size_t i = 1; i < STEPS.size(); ++i) {
    if (holds_needle(std::string_view(reply).substr(said.size()), STEPS[i]) && !sent[i])
      __builtin_trap();
    if (sent[i] && !holds_needle(std::string_view(reply).substr(earliest), STEPS[i]))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const EventPipe DIRECT = open_event_pipe();
  static const EventPipe PIPED = open_event_pipe();
  if (size == 0 || size > 64 * 1024) return 0;
  std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Line by line, as the reader promises to cut them.
  // The reading stops early only at a line that its line break ended; at the last line
  // the output has ended anyway.
  loomwise::MakeStream direct(DIRECT.write_end);
  loomwise::StreamEnd expected_end = loomwise::StreamEnd::Finished;
  for (std::string_view rest = output; !rest.empty();) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!loomwise::is_valid_utf8(line) || !direct.take_line(line)) {
      if (lf != std::string_view::npos) expected_end = loomwise::StreamEnd::Stopped;
      break;
    }
  }

  // Through a pipe in packet mode: every write is one packet and every read takes one,
  // so the reads end where the writes did. The pipe holds 256 packets; a long output
  // goes in at most 64.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_DIRECT) != 0 || ::fcntl(fds[1], F_SETPIPE_SZ, PIPE_SIZE) < 0) {
    std::perror("input pipe");
    std::abort();
  }
  size_t packet = data[0] % 97 + 1;
  packet = std::max(packet, (output.size() + 63) / 64);
  for (size_t at = 0; at < output.size(); at += packet)
    if (!loomwise::write_all(fds[1], output.substr(at, packet))) __builtin_trap();
  ::close(fds[1]);
  loomwise::MakeStream piped(PIPED.write_end);
  const loomwise::StreamEnd end = loomwise::read_make_stream(fds[0], piped);
  ::close(fds[0]);

  std::string direct_events = drain(DIRECT.read_end);
  std::string piped_events = drain(PIPED.read_end);
  if (direct.reply() != piped.reply() || direct.raw() != piped.raw() ||
      direct.finished() != piped.finished() || direct.stream_error() != piped.stream_error() ||
      direct_events != piped_events)
    __builtin_trap();
  if (end != expected_end) __builtin_trap();
  if (direct.finished() && direct.stream_error()) __builtin_trap();
  check_events(direct_events, direct);
  return 0;
}
