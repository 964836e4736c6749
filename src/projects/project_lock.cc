#include "projects/project_lock.h"
#include "base/no_destructor.h"
#include "base/thread_annotations.h"

#include <map>
#include <mutex>
#include <string>

namespace loomwise {

struct ProjectLock::Entry {
  std::mutex mutex;
};

namespace {

Mutex TABLE_MUTEX;
// The lock of every directory that someone holds or waits for; an entry goes away with
// its last user, so the table stays as small as the number of busy projects.
NoDestructor<std::map<std::string, std::weak_ptr<ProjectLock::Entry>>> TABLE GUARDED_BY(TABLE_MUTEX);

// One key for every spelling of a directory the program uses ("a/b", "a/b/", "a/./b").
std::string key_of(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) absolute = dir;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

ProjectLock::ProjectLock(const std::filesystem::path& project_dir) {
  const std::string key = key_of(project_dir);
  {
    MutexLock table(TABLE_MUTEX);
    std::weak_ptr<Entry>& slot = (*TABLE)[key];
    entry_ = slot.lock();
    if (!entry_) {
      // The deleter drops the table's slot with the entry, under the table's mutex.
      entry_ = std::shared_ptr<Entry>(new Entry, [key](Entry* entry) {
        {
          MutexLock table(TABLE_MUTEX);
          auto it = TABLE->find(key);
          if (it != TABLE->end() && it->second.expired()) TABLE->erase(it);
        }
        delete entry;
      });
      slot = entry_;
    }
  }
  entry_->mutex.lock();
}

ProjectLock::~ProjectLock() { entry_->mutex.unlock(); }

}  // namespace loomwise
