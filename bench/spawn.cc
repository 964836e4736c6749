// The cost of starting a child in a busy server: the time to run `true` to its end
// through the process runner, first in an idle program, then while 200 threads keep
// writing to their memory (a 256 MiB heap touched, as a server's connection and job
// threads do) and 8 threads start 25 children each. Also the longest pause any of the
// busy threads saw between two of its 10 ms steps, which is what every other request
// of the server waits through while children start.
// bench_spawn [busy threads, default 200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "base/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double>& times) {
  std::sort(times.begin(), times.end());
  std::printf("%-34s %5zu runs  median %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what,
              times.size(), times[times.size() / 2], times[times.size() * 99 / 100],
              times.back());
}

double run_true() {
  Clock::time_point start = Clock::now();
  loomwise::Command command{.program = "true", .out = loomwise::Stdio::Pipe};
  loomwise::Result<loomwise::Output> run = loomwise::run_command(command);
  if (!run || run->status != 0) {
    std::fprintf(stderr, "[loomwise] true did not run\n");
    std::exit(1);
  }
  return millis(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int busy = static_cast<int>(loomwise::bench::whole_argument(argc, argv, 1, 200, 0, "bench_spawn [busy threads, default 200]"));
  constexpr int SPAWNERS = 8;
  constexpr int RUNS_EACH = 25;

  std::vector<double> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(run_true());
  report("idle program", idle);

  std::vector<char> heap(256u << 20, 1);
  std::atomic<bool> stop{false};
  std::atomic<long> longest_pause_us{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < busy; ++t) {
    workers.emplace_back([&, t] {
      std::vector<char> own(64 << 10);
      Clock::time_point last = Clock::now();
      for (size_t step = 0; !stop; ++step) {
        // A write to a private page and to one page of the shared heap, as a request does.
        own[(step * 4096) % own.size()] = static_cast<char>(step);
        heap[((static_cast<size_t>(t) << 16) + step * 4096) % heap.size()] = 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Clock::time_point now = Clock::now();
        long pause =
            std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        long seen = longest_pause_us.load();
        while (pause > seen && !longest_pause_us.compare_exchange_weak(seen, pause)) {
        }
        last = now;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  longest_pause_us = 0;

  std::vector<std::vector<double>> per(SPAWNERS);
  Clock::time_point start = Clock::now();
  std::vector<std::thread> spawners;
  for (int s = 0; s < SPAWNERS; ++s)
    spawners.emplace_back([&, s] {
      for (int i = 0; i < RUNS_EACH; ++i) per[s].push_back(run_true());
    });
  for (std::thread& t : spawners) t.join();
  const double total = millis(Clock::now() - start);
  stop = true;
  for (std::thread& t : workers) t.join();

  std::vector<double> loaded;
  for (auto& p : per) loaded.insert(loaded.end(), p.begin(), p.end());
  std::string label = std::to_string(busy) + " busy threads, 8 at once";
  report(label.c_str(), loaded);
  std::printf("%d children in %.0f ms (%.0f a second); longest step of a busy thread %.1f ms\n",
              SPAWNERS * RUNS_EACH, total, SPAWNERS * RUNS_EACH * 1000.0 / total,
              longest_pause_us.load() / 1000.0);
  return 0;
}
