// The lock sweeper: the locks that a git killed mid-step left in a repository go, so
// that its history goes on.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/open_folder.h"
#include "base/proc.h"
#include "projects/git_internal.h"
#include "projects/repository.h"

namespace loomwise {

namespace git_internal {

// Removes the locks of the repository in the folder open as `work` that `fits` takes:
// regular files of this user named "*.lock" at the top of ".git" or below its "refs",
// that no process holds open. With LockSweep::OnlyWhileIdle, none while any process
// works inside the folder (a git between two writes holds its lock closed); with
// EvenWhileOthersWork, the locks are removed whoever works there. A ".git" that is a
// link is passed over. Returns how many were removed.
size_t remove_git_locks(int work, const std::function<bool(const struct stat&)>& fits, LockSweep sweep) {
  namespace fs = std::filesystem;
  const fs::path repository = open_folder_path(work) + "/.git";
  struct stat st {};
  if (::lstat(repository.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;

  struct Lock {
    fs::path path;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Lock> locks;
  auto consider = [&](const fs::path& path) {
    struct stat lock {};
    if (!path.filename().native().ends_with(".lock") || ::lstat(path.c_str(), &lock) != 0 ||
        !S_ISREG(lock.st_mode) || lock.st_uid != ::geteuid() || !fits(lock))
      return;
    locks.push_back({path, lock.st_dev, lock.st_ino});
  };
  std::error_code ec;
  for (fs::directory_iterator it(repository, ec), end; !ec && it != end; it.increment(ec)) consider(it->path());
  struct stat refs {};
  if (::lstat((repository / "refs").c_str(), &refs) == 0 && S_ISDIR(refs.st_mode))
    for (fs::recursive_directory_iterator it(repository / "refs", ec), end; !ec && it != end; it.increment(ec))
      consider(it->path());
  if (locks.empty()) return 0;

  // Who holds them: a process that has one open, or any process at work in the project.
  const fs::path project = fs::read_symlink(open_folder_path(work), ec);
  for (pid_t pid : process_ids()) {
    std::optional<fs::path> cwd = process_cwd(pid);
    if (sweep == LockSweep::OnlyWhileIdle && cwd && !project.empty() && lies_within(*cwd, project)) return 0;
    for (const fs::path& fd : open_descriptors(pid)) {
      struct stat open {};
      if (::stat(fd.c_str(), &open) != 0) continue;
      std::erase_if(locks, [&](const Lock& lock) { return lock.dev == open.st_dev && lock.ino == open.st_ino; });
    }
  }
  size_t removed = 0;
  for (const Lock& lock : locks)
    if (::unlink(lock.path.c_str()) == 0) ++removed;
  return removed;
}

}  // namespace git_internal

using namespace git_internal;

size_t remove_stale_git_locks(const std::filesystem::path& dir) {
  std::optional<std::time_t> started = process_started_at(::getpid());
  Result<OpenFolder> project = OpenFolder::open(dir);
  if (!started || !project) return 0;
  return remove_git_locks(project->fd(), [&](const struct stat& lock) { return lock.st_mtim.tv_sec < *started; },
                          LockSweep::OnlyWhileIdle);
}

}  // namespace loomwise
