#include "projects/project_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace loomwise {
namespace {

// Whether a second holder of `other` gets in while `held` is held.
bool enters_while_held(const std::filesystem::path& held, const std::filesystem::path& other) {
  std::atomic<bool> entered{false};
  std::thread second;
  {
    ProjectLock lock(held);
    second = std::thread([&] {
      ProjectLock again(other);
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (entered) {
      second.join();
      return true;
    }
  }
  second.join();
  EXPECT_TRUE(entered);
  return false;
}

TEST(ProjectLock, OneHolderPerDirectoryWhateverItsSpelling) {
  EXPECT_FALSE(enters_while_held("/data/projects/site", "/data/projects/./site/"));
  EXPECT_TRUE(enters_while_held("/data/projects/site", "/data/projects/other"));
  // The lock can be taken again once every holder has gone.
  { ProjectLock lock("/data/projects/site"); }
  { ProjectLock lock("/data/projects/site"); }
}

}  // namespace
}  // namespace loomwise
