#include "base/process_tree.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/proc.h"
#include "base/text.h"

namespace loomwise {

namespace {

struct ProcessEntry {
  ProcessId id;
  pid_t parent = 0;
  pid_t session = 0;
  char state = '?';
};

// True when one entry of the process's initial environment is exactly `mark`
// ("NAME=value"): a value that merely begins with the mark's value is another mark.
bool carries_mark(pid_t pid, const std::string& mark) {
  const std::string environ = process_environment(pid);
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    if (std::string_view(environ).substr(at, end - at) == mark) return true;
    at = end + 1;
  }
  return false;
}

std::optional<ProcessEntry> read_entry(pid_t pid) {
  std::optional<ProcessStat> stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  return ProcessEntry{.id = {pid, stat->start}, .parent = stat->parent, .session = stat->session, .state = stat->state};
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  for (pid_t pid : process_ids())
    if (std::optional<ProcessEntry> entry = read_entry(pid)) table.push_back(*entry);
  return table;
}

bool alive(const ProcessId& id) {
  std::optional<ProcessEntry> now = read_entry(id.pid);
  return now && now->id.start == id.start && now->state != 'Z' && now->state != 'X';
}

// Sends `sig` when the pid still belongs to the same process. A pidfd holds that
// process, so a check of the start time after opening it cannot be outrun by a reuse
// of the pid; without pidfds (older kernels) the check comes just before kill().
void signal_same(const ProcessId& id, int sig) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, id.pid, 0));
  if (fd >= 0) {
    if (alive(id)) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
    return;
  }
  if (alive(id)) ::kill(id.pid, sig);
}

// The live processes below the `roots` (by parent links), in sessions that one of them
// leads, or carrying `mark` (when not empty); the roots and this program not included.
std::vector<ProcessId> below(const std::vector<pid_t>& roots, const std::string& mark = "") {
  std::vector<ProcessEntry> table = process_table();
  std::set<pid_t> inside(roots.begin(), roots.end());
  std::set<pid_t> marked;
  if (!mark.empty())
    for (const ProcessEntry& e : table)
      if (carries_mark(e.id.pid, mark)) marked.insert(e.id.pid);
  const pid_t self = ::getpid();  // never taken, whatever it carries
  std::vector<ProcessId> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcessEntry& e : table) {
      if (e.id.pid == self || inside.count(e.id.pid) || e.state == 'Z' || e.state == 'X') continue;
      if (inside.count(e.parent) || (e.session != 0 && inside.count(e.session)) || marked.count(e.id.pid)) {
        inside.insert(e.id.pid);
        found.push_back(e.id);
        grew = true;
      }
    }
  }
  return found;
}

}  // namespace

bool is_run_name(std::string_view run) {
  size_t dash = run.find('-');
  return dash != 0 && dash != std::string_view::npos && dash + 1 != run.size() &&
         run.find_first_not_of("0123456789-") == std::string_view::npos && run.find('-', dash + 1) == std::string_view::npos;
}

bool run_is_live(std::string_view run) {
  if (!is_run_name(run)) return false;
  size_t dash = run.find('-');
  ProcessId id{static_cast<pid_t>(std::strtol(std::string(run.substr(0, dash)).c_str(), nullptr, 10)),
               std::strtoull(std::string(run.substr(dash + 1)).c_str(), nullptr, 10)};
  return id.pid > 0 && alive(id);
}

std::vector<ProcessId> process_trees_of_run(std::string_view run) {
  if (run.empty()) return {};
  return below({}, std::string(RUN_VARIABLE) + "=" + std::string(run));
}

// Marks begin with the program's pid and start time, so that no other program's mark
// is ever the same.
std::string own_mark_prefix() { return this_run() + "-"; }

std::string mark_process_tree(Command& command) {
  static std::atomic<unsigned> count{0};
  std::string value = own_mark_prefix() + std::to_string(count++) + "-";
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes))
    value += lower_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  std::erase_if(command.env, [](const auto& kv) { return kv.first == PROCESS_TREE_VARIABLE; });
  command.env.emplace_back(PROCESS_TREE_VARIABLE, value);
  return std::string(PROCESS_TREE_VARIABLE) + "=" + value;
}

std::vector<ProcessId> process_descendants(pid_t root, const std::string& mark) {
  return below(root > 0 ? std::vector<pid_t>{root} : std::vector<pid_t>{}, mark);
}

void end_processes(std::vector<ProcessId> processes, std::chrono::milliseconds grace) {
  if (processes.empty()) return;
  for (const ProcessId& id : processes) {
    signal_same(id, SIGTERM);
    signal_same(id, SIGCONT);
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  auto left = [&] {
    std::erase_if(processes, [](const ProcessId& id) { return !alive(id); });
    return !processes.empty();
  };
  while (left() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (processes.empty()) return;
  // What the survivors started while they were asked to end goes with them.
  std::vector<pid_t> roots;
  for (const ProcessId& id : processes) roots.push_back(id.pid);
  for (const ProcessId& id : below(roots))
    if (std::find(processes.begin(), processes.end(), id) == processes.end()) processes.push_back(id);
  for (const ProcessId& id : processes) signal_same(id, SIGKILL);
}

void end_child_and_descendants(Child& child, const std::string& mark, std::chrono::milliseconds grace) {
  // An unreaped child keeps its pid, so this signal cannot reach another process.
  bool running = child.pid() > 0 && !child.try_wait();
  if (running) ::kill(child.pid(), SIGSTOP);
  std::vector<ProcessId> started = process_descendants(running ? child.pid() : 0, mark);
  child.kill();
  end_processes(std::move(started), grace);
  if (!mark.empty()) end_until_none_left([&mark] { return process_descendants(0, mark); }, grace);
}

void end_until_none_left(const std::function<std::vector<ProcessId>()>& look, std::chrono::milliseconds grace) {
  for (int round = 0; round < 10; ++round) {
    std::vector<ProcessId> left = look();
    if (left.empty()) return;
    end_processes(std::move(left), grace);
  }
}

}  // namespace loomwise
