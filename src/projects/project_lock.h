// One writer at a time per project directory.
//
// A page change is two steps: the new "index.html" replaces the old one, then git
// commits the directory. Two make jobs, or a make job and a restore, that interleave
// those steps on one project would commit one another's page under the wrong message,
// meet each other's ".git/index.lock" (a lost commit) or catch the other's temporary
// file in "git add -A". Each writer holds the directory's lock from its write through
// its commit; writers of different projects never wait for each other.
#pragma once

#include <filesystem>
#include <memory>

namespace loomwise {

class ProjectLock {
 public:
  // Blocks until no other holder of this directory's lock is left.
  explicit ProjectLock(const std::filesystem::path& project_dir);
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace loomwise
