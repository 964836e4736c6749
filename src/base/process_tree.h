// The processes that a child of the program has started, found in /proc, and their
// ending. A child's commands may run in sessions and process groups of their own (the
// engine's shell commands do), so neither the child's group nor its session holds
// them, and a background job whose shell has ended is no longer below the child at
// all. They are found by parent links and sessions, and by a mark in the environment
// that the child is started with and that everything it starts inherits.
//
// Every process is held with its start time, and a signal goes only to a process that
// still has it, so a pid that the system has given to another process meanwhile is
// never signalled.
//
// The program ends processes three ways, which differ in what they reach and how fast:
// - Child::kill_group (process.h): SIGKILL to the process group of a child started
//   with its own (a git step past its limit, a dev server), at once and without a look
//   at /proc. It reaches what stayed in the group only.
// - end_child_and_descendants: a long-lived child (the engine, the kernel) whose
//   commands leave its group and session. What it started is found by parent links,
//   sessions and its mark, asked to end (SIGTERM) and killed after a grace.
// - end_processes on process_trees_of_run: what a run that is no more left running, with no
//   child to reap; found by the run's name alone, the same ending as above.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace loomwise {

struct ProcessId {
  pid_t pid = 0;
  unsigned long long start = 0;  // ProcessStat::start (base/proc.h): clock ticks after boot
  bool operator==(const ProcessId&) const = default;
};

// The variable of the environment that marks a child's process tree.
inline constexpr const char* PROCESS_TREE_VARIABLE = "LOOMWISE_PROCESS_TREE";

// True for a text of a run's form: decimal digits, one "-", digits again.
bool is_run_name(std::string_view run);

// True while the named run's program still runs (a process with that pid and start
// time lives). False for a text that names no run.
bool run_is_live(std::string_view run);

// The trees of the named run's processes: every live process that carries the run's
// name in its initial environment, with everything below those by parent links and
// sessions, whether or not it carries the name too; the calling program is left out.
std::vector<ProcessId> process_trees_of_run(std::string_view run);

// Adds a fresh mark (never used before) to the command's environment, so that every
// process that the child starts and that keeps its environment can be found however it
// has left the child's tree, even after the child has ended. Returns the mark (its
// "NAME=value" entry), which the caller keeps with the child.
std::string mark_process_tree(Command& command);

// Every live process that a child has started: below `root` (its pid while it runs, 0
// when it has ended) by parent links, a member of a session that one of them (or root)
// leads, or carrying `mark` (the child's, or empty) in its initial environment as /proc
// shows it, with what is below those in turn. Root itself, the calling program and
// zombies are left out. Empty when /proc cannot be read.
std::vector<ProcessId> process_descendants(pid_t root, const std::string& mark);

// Ends the processes: SIGTERM (with SIGCONT, so that a stopped one sees it) to each,
// then, to whichever of them or of their new descendants is still there after `grace`,
// SIGKILL. Returns as soon as all are gone, and at the latest after `grace`.
void end_processes(std::vector<ProcessId> processes, std::chrono::milliseconds grace);

// Ends what `look` finds with end_processes, round by round until a look finds none
// (ten rounds at most): what one of them started while it was being ended, or a process
// whose environment could not be read at a look (one in the middle of starting another
// program), is found by the next look.
void end_until_none_left(const std::function<std::vector<ProcessId>()>& look, std::chrono::milliseconds grace);

// Ends a child by force (SIGKILL, reaped) together with everything it started: its
// processes are taken from /proc while the child is held stopped, so that it starts
// nothing more and its end has not yet handed them to init, then ended with
// end_processes after it. For a child that has already ended, what carries its `mark`
// is still found. After the grace period, what carries `mark` is looked for again
// (end_until_none_left), as the start-up clean-up of an earlier run does.
void end_child_and_descendants(Child& child, const std::string& mark,
                               std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

}  // namespace loomwise
