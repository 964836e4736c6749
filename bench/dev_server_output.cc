// The cost of a dev server's output without line ends: a writer thread sends "x" (with
// a "\r" every 80 bytes, as a redrawn progress line) into a pipe at a fixed rate, first
// before the address line and then after it, and the output reader of the previews
// reads it. Reports the reader thread's CPU time per second of wall time and the
// program's resident memory before and after.
// bench_dev_server_output [MiB per second, default 100] [seconds, default 5]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "arguments.h"
#include "projects/dev_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool write_all(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "bench_dev_server_output [MiB per second, default 100] [seconds, default 5]";
  const double rate_mib = loomwise::bench::number_argument(argc, argv, 1, 100, 0.001, usage);
  const double seconds = loomwise::bench::number_argument(argc, argv, 2, 5, 0.001, usage);
  int ends[2];
  if (::pipe(ends) != 0) return 1;

  const long rss_before = resident_kib();
  auto [sender, receiver] = loomwise::make_url_channel();
  double reader_cpu = 0;
  std::thread reader([&, out = ends[0], sender = std::move(sender)]() mutable {
    loomwise::read_dev_server_output(loomwise::UniqueFd(out), std::move(sender));
    reader_cpu = thread_cpu_seconds();
  });

  // 1 MiB pieces, paced so that the average rate is the one asked for.
  std::string piece(1 << 20, 'x');
  for (size_t i = 0; i < piece.size(); i += 80) piece[i] = '\r';
  const auto step = std::chrono::duration<double>(1.0 / rate_mib);
  const Clock::time_point begin = Clock::now();
  long sent = 0;
  bool address_sent = false;
  while (Clock::now() - begin < std::chrono::duration<double>(seconds)) {
    if (!write_all(ends[1], piece)) return 1;
    ++sent;
    if (!address_sent && Clock::now() - begin > std::chrono::duration<double>(seconds / 2)) {
      if (!write_all(ends[1], "\n  Local:   http://127.0.0.1:5173/\n")) return 1;
      address_sent = true;
    }
    std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(step * sent));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  const long rss_end = resident_kib();
  ::close(ends[1]);
  reader.join();

  std::optional<std::string> url = receiver.wait_for(std::chrono::milliseconds(0));
  std::printf("%ld MiB in %.2f s (%.1f MiB/s), address %s\n", sent, wall, sent / wall,
              url ? url->c_str() : "not found");
  std::printf("reader CPU %.3f s = %.1f %% of one core\n", reader_cpu, 100 * reader_cpu / wall);
  std::printf("resident memory %ld KiB before, %ld KiB at the end (%+ld KiB)\n", rss_before,
              rss_end, rss_end - rss_before);
  return url ? 0 : 1;
}
