// Reading event streams as a client does: a "/api/chat" post to the control server on
// 127.0.0.1 read to its end, and a job's pipe read with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/http_client.h"

namespace loomwise::testing {

struct ChatStream {
  std::optional<WireResponse> head;  // none when no answer came
  std::vector<Json> events;          // every "data: " frame, parsed
  std::string stream;                // the whole stream, for messages
};

// Posts `body` (compact JSON) to "/api/chat" on CONTROL_PORT and reads the stream until
// the server ends it or `timeout` passes without data; each event goes to `on_event` as
// it arrives. A frame that is no JSON fails the test.
ChatStream post_chat(const Json& body, std::chrono::milliseconds timeout,
                     const std::function<void(const Json&)>& on_event = {});

// Reads the pipe `fd` as it is written, each piece to `on_data`, until its writer closes
// it (true), or `deadline` passes, a read fails or `on_data` returns false (false).
bool read_pipe(int fd, std::chrono::steady_clock::time_point deadline,
               const std::function<bool(std::string_view)>& on_data);

}  // namespace loomwise::testing
