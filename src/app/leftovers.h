// What a run of the program that was killed part-way leaves behind: temporary files of
// atomic writes beside the files they replace, publishing's staging folders, partial
// export archives and the model calls' body files.
#pragma once

#include <filesystem>

namespace loomwise {

// Removes, in the folders where the program writes through temporary files (the data
// directory, "auth", "libcache", the engine's two "opencode" folders, the top of each
// project folder), in "published", in the exports' Downloads folder and in the system's
// temporary folder (the model calls' body files), the temporaries, staging folders and
// partial archives that no running write owns, the push views of runs that no longer
// live, and the locks in each project's repository that a git killed with an earlier
// run left (see remove_stale_git_locks; only while no other copy of the program runs on
// `data_dir`, see another_run_is_live). Only the temporaries of the files the program
// writes there, of exactly the form it makes, are touched, and never one that a live
// writer (of this copy or another) may still hold: each names the process that made it,
// so this is safe beside a running write. Missing folders are passed over. Called at
// start-up, after end_what_dead_runs_left and before the services start. Also puts back
// the engine configuration that a chat of a run no longer alive set aside in a project,
// the projects folder or the data directory.
void remove_stale_leftovers(const std::filesystem::path& data_dir);

}  // namespace loomwise
