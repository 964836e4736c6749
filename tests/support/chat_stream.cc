/*
 * Drives the two readers declared in the header. post_chat sends one chat POST over a WireClient,
 * reads the head, then takes the chunked body piece by piece and cuts it into events at each blank
 * line. read_pipe polls a descriptor against one deadline and hands each read to a callback.
 */
#include "support/chat_stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string_view>

#include "server/control_server.h"

namespace loomwise::testing {

ChatStream post_chat(const Json& body, std::chrono::milliseconds timeout,
                     const std::function<void(const Json&)>& on_event) {
  ChatStream chat;
  WireClient client(CONTROL_PORT, timeout);
  EXPECT_TRUE(client.connected());
  const std::string text = json_compact(body);
  EXPECT_TRUE(client.send(
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:4272\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text));
  chat.head = client.read_head();
  EXPECT_TRUE(chat.head.has_value());
  if (!chat.head) return chat;
  size_t pos = 0;
  while (std::optional<std::string> piece = client.read_chunk()) {
    chat.stream += *piece;
    // `pos` marks the first frame not yet parsed, so a frame split across two chunks is parsed
    // once the later chunk brings its "\n\n". For example, "data: {}\n\n" gives end 8, a payload
    // of substr(6, 2) = "{}", and pos 10.
    for (size_t end; (end = chat.stream.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
      // The 6 skipped bytes are taken to be the "data: " prefix; that prefix is not checked.
      std::optional<Json> event =
          parse_json(std::string_view(chat.stream).substr(pos + 6, end - pos - 6));
      EXPECT_TRUE(event.has_value()) << chat.stream.substr(pos, end - pos);
      if (!event) continue;
      chat.events.push_back(*event);
      if (on_event) on_event(*event);
    }
  }
  return chat;
}

bool read_pipe(int fd, std::chrono::steady_clock::time_point deadline,
               const std::function<bool(std::string_view)>& on_data) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // The time left is computed again on each pass, so the deadline bounds the whole read rather
    // than each poll. A poll timeout or error returns false.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read of 0 means the writer closed the pipe, which is success; a negative read is a
    // failure.
    if (n <= 0) return n == 0;
    if (!on_data(std::string_view(buffer, static_cast<size_t>(n)))) return false;
  }
}

}  // namespace loomwise::testing
