// The runs of the program that use a data directory. Each start records its run (its
// name, as every child that it starts carries it) in the folder "runs" of the data
// directory. A run that ended without its shutdown (killed with SIGKILL, say) may leave
// its engine, its kernel and their commands running, holding the ports the next run
// needs: the next start ends them before it starts the services that need those ports.
#pragma once

#include <filesystem>

namespace loomwise {

// Records this run, then ends the processes that the recorded runs of this data
// directory left, each run that no longer lives (SIGTERM, SIGKILL after two seconds,
// looked for again until none is left), and forgets those runs. Only processes that
// carry the name of such a run are ended: a child of a live run (another copy of the
// program that uses the same data directory), of a run of another data directory or of
// no run of this program is never touched. Called at start-up before the control
// server, the kernel and the engine start (on the desktop after the main window, whose
// web view's helper processes are the toolkit's and carry no run's name), and before
// remove_stale_leftovers.
void end_what_dead_runs_left(const std::filesystem::path& data_dir);

// True when a run recorded in `data_dir` other than this one still lives: another copy
// of the program on the same data directory (one that could not listen, say, and stays
// up), whose work must not be taken for an earlier run's leftovers.
bool another_run_is_live(const std::filesystem::path& data_dir);

}  // namespace loomwise
