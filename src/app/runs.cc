#include "app/runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/process_tree.h"

namespace loomwise {

namespace fs = std::filesystem;

void end_what_dead_runs_left(const fs::path& data_dir) {
  const fs::path runs = data_dir / "runs";
  std::error_code ec;
  // Recorded first: of two starts at the same moment, each then finds the other live.
  fs::create_directories(runs, ec);
  // An empty file: its name is the record.
  int fd = ::open((runs / this_run()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (fs::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string run = it->path().filename().string();
    // A name of another form was not written here: it is left alone.
    if (run == this_run() || !is_run_name(run) || run_is_live(run)) continue;
    end_until_none_left([&run] { return process_trees_of_run(run); }, std::chrono::seconds(2));
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

bool another_run_is_live(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "runs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string run = it->path().filename().string();
    if (run != this_run() && run_is_live(run)) return true;
  }
  return false;
}

}  // namespace loomwise
