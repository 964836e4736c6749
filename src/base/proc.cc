/*
 * Answers questions about processes from /proc: each function opens one entry of /proc/<pid>,
 * /proc/stat or /proc/self, parses only what it needs, and gives none or empty when the entry is
 * gone or unreadable. read_process_stat splits the stat line after the command name;
 * start_on_wall_clock turns its start ticks into seconds since the epoch, and process_started_at
 * chains the two.
 */
#include "base/proc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/text.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

fs::path proc_entry(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The whole of a file of /proc (they have no size to read up to); none when it cannot
// be opened.
std::optional<std::string> read_proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error partway gives none rather than a partial text.
  if (in.bad()) return std::nullopt;
  return text;
}

template <class Number>
bool parse_number(std::string_view text, Number& value) {
  return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc() && !text.empty();
}

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  std::optional<std::string> stat = read_proc_file(proc_entry(pid, "stat"));
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // fields[0] is the stat's field 3, the state; the start is its field 22.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Twenty fields reach from the state (index 0, stat field 3) to the start (index 19, stat field
  // 22); a line that ends sooner gives none.
  while (fields.size() < 20) {
    size_t at = rest.find_first_not_of(" \n");
    if (at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(at);
    // The last field has no separator after it, so npos is clamped to the rest's length.
    size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  ProcessStat out;
  // Never empty: each field begins at a character that is not a separator.
  out.state = fields[0][0];
  // fields[1] is stat field 4, the parent; fields[3] is field 6, the session.
  if (!parse_number(fields[1], out.parent) || !parse_number(fields[3], out.session) ||
      !parse_number(fields[19], out.start))
    return std::nullopt;
  return out;
}

std::optional<std::time_t> start_on_wall_clock(unsigned long long start) {
  std::optional<std::string> system = read_proc_file("/proc/stat");
  if (!system) return std::nullopt;
  size_t at = system->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  // Skips the 7 characters of "\nbtime " to the boot time's digits.
  std::string_view boot_text = std::string_view(*system).substr(at + 7);
  boot_text = boot_text.substr(0, boot_text.find('\n'));
  long long boot = 0;
  if (!parse_number(boot_text, boot)) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // For example, a start of 250000 ticks at 100 Hz is 2500 seconds after boot; the division drops
  // any part second.
  return static_cast<std::time_t>(boot + static_cast<long long>(start / static_cast<unsigned long long>(hz)));
}

std::optional<std::time_t> process_started_at(pid_t pid) {
  std::optional<ProcessStat> stat = read_process_stat(pid);
  if (!stat) return std::nullopt;
  return start_on_wall_clock(stat->start);
}

std::vector<pid_t> process_ids() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    // The digit check passes over ".", ".." and named entries such as "self".
    if (is_ascii_digits(e->d_name) && parse_number(e->d_name, pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(proc);
  return pids;
}

// An ended process and an empty environment both give "".
std::string process_environment(pid_t pid) { return read_proc_file(proc_entry(pid, "environ")).value_or(""); }

std::optional<fs::path> process_cwd(pid_t pid) {
  std::error_code ec;
  fs::path cwd = fs::read_symlink(proc_entry(pid, "cwd"), ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::vector<fs::path> open_descriptors(pid_t pid) {
  std::vector<fs::path> found;
  const fs::path dir = proc_entry(pid, "fd");
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return found;
  while (dirent* e = ::readdir(fds))
    if (is_ascii_digits(e->d_name)) found.push_back(dir / e->d_name);
  ::closedir(fds);
  return found;
}

std::optional<fs::path> own_executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace loomwise
