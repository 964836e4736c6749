// The runs of the program that use a data directory. Each start records its run (its
// name, as every child that it starts carries it) in the folder "runs" of the data
// directory. A run that ended without its shutdown (killed with SIGKILL, say) may leave
// its engine, its kernel and their commands running, holding the ports the next run
// needs: the next start ends them before it starts anything of its own.
#pragma once

#include <filesystem>

namespace loomwise {

// Ends the processes that the recorded runs of this data directory left, each run that
// no longer lives (SIGTERM, SIGKILL after two seconds), forgets those runs and records
// this one. Only processes that carry the name of such a run are ended: a child of a
// live run, of a run of another data directory or of no run of this program is never
// touched. Called at start-up before any service starts.
void end_what_dead_runs_left(const std::filesystem::path& data_dir);

}  // namespace loomwise
