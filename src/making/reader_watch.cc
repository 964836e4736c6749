#include "making/reader_watch.h"
#include "base/settings.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>


namespace loomwise {

namespace {

constexpr std::chrono::milliseconds DEFAULT_UNATTENDED_STALL_LIMIT = std::chrono::seconds(120);

std::atomic<long long> overridden_limit_ms{-1};  // -1: none

}  // namespace

void override_unattended_stall_limit(std::optional<std::chrono::milliseconds> limit) {
  overridden_limit_ms.store(limit ? std::max<long long>(limit->count(), 0) : -1);
}

std::chrono::milliseconds unattended_stall_limit() {
  if (long long ms = overridden_limit_ms.load(); ms >= 0) return std::chrono::milliseconds(ms);
  return seconds_setting("LOOMWISE_MAKE_STALL_SECONDS").value_or(DEFAULT_UNATTENDED_STALL_LIMIT);
}

bool ReaderWatch::wait_readable(int fd) {
  using Clock = std::chrono::steady_clock;
  if (gave_up_) return false;
  if (pipe_ < 0) return true;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pipe_, 0, 0}};
    // Once the reader has gone the pipe reports that for ever: it is no longer polled.
    const nfds_t count = reader_gone_ ? 1 : 2;
    int timeout = -1;
    if (reader_gone_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(last_output_ + limit_ - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;  // let the read itself report the trouble
    if (fds[0].revents != 0) {
      last_output_ = Clock::now();
      return true;
    }
    if (count == 2 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) {
      // The model gets the whole limit from the moment the job is on its own.
      reader_gone_ = true;
      last_output_ = Clock::now();
      continue;
    }
    if (ready == 0 && reader_gone_) {
      gave_up_ = true;
      return false;
    }
  }
}

}  // namespace loomwise
