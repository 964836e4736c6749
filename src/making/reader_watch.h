// What a make job waits on while the model is silent: the reader of its event stream.
#pragma once

#include <chrono>
#include <optional>

namespace loomwise {

// How long a job whose event stream nobody reads any more goes on waiting for a model
// that sends nothing in its streamed call: LOOMWISE_MAKE_STALL_SECONDS (a decimal number of seconds) when
// set to a number of zero or more, else 120 seconds. While the stream has a reader the
// job waits as long as that reader stays; the designer ends a stalled job by leaving.
// A limit set by override_unattended_stall_limit replaces the setting.
std::chrono::milliseconds unattended_stall_limit();

// Replaces the setting for the whole process (none gives it back); safe while jobs run.
void override_unattended_stall_limit(std::optional<std::chrono::milliseconds> limit);

// Watches a job's event pipe while the job waits for the model. As long as the pipe has
// a reader it never gives up; once the reader has gone (the client left), it gives up
// when the model has sent nothing for `limit` since the later of its last output and
// the reader's leaving. A pipe of -1 is never watched.
class ReaderWatch {
 public:
  ReaderWatch(int pipe, std::chrono::milliseconds limit) : pipe_(pipe), limit_(limit) {}

  // Waits until `fd` can be read (data, end of file or an error). False, from then on
  // always, when the job should stop waiting.
  bool wait_readable(int fd);
  bool gave_up() const { return gave_up_; }

 private:
  int pipe_;
  std::chrono::milliseconds limit_;
  bool reader_gone_ = false;
  bool gave_up_ = false;
  std::chrono::steady_clock::time_point last_output_ = std::chrono::steady_clock::now();
};

}  // namespace loomwise
