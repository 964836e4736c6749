// What the system tells of its processes and of this program, as /proc shows it. Each
// question is asked here only; what a caller makes of the answer is its own.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loomwise {

// The fields of /proc/<pid>/stat that the program uses.
struct ProcessStat {
  char state = '?';  // 'Z' for a zombie, 'X' for a dead process
  pid_t parent = 0;
  pid_t session = 0;
  // When the process started, in clock ticks after boot: with the pid, it names one
  // process for ever, since a pid is given again only to a process started later.
  unsigned long long start = 0;
};

// None when the process has ended (and been reaped) or its stat cannot be parsed. The
// command name, in parentheses, may hold spaces and parentheses itself: the fields are
// counted from its last ")".
std::optional<ProcessStat> read_process_stat(pid_t pid);

// A start (ProcessStat::start) on the wall clock, in whole seconds since the epoch: the
// system gives the boot time to the second only. None when the boot time cannot be read.
std::optional<std::time_t> start_on_wall_clock(unsigned long long start);

// read_process_stat and start_on_wall_clock in one: when the process started, for a
// comparison with the times of files.
std::optional<std::time_t> process_started_at(pid_t pid);

// The pids of every process that /proc lists now; empty when it cannot be read.
std::vector<pid_t> process_ids();

// The process's initial environment as /proc shows it, "NAME=value" entries each ended
// by a NUL; empty when it has ended or the environment cannot be read.
std::string process_environment(pid_t pid);

// The process's working directory; none when it has ended or cannot be read.
std::optional<std::filesystem::path> process_cwd(pid_t pid);

// The entries of the process's descriptor folder, "/proc/<pid>/fd/<n>", one for each
// open descriptor. Each is a link: stat() on it reaches the open file itself (removed or
// not), readlink() names it ("socket:[<inode>]" for a socket). Empty when the process
// has ended or its descriptors cannot be read.
std::vector<std::filesystem::path> open_descriptors(pid_t pid);

// The folder of this program's own executable (/proc/self/exe); none when the link
// cannot be read.
std::optional<std::filesystem::path> own_executable_dir();

}  // namespace loomwise
