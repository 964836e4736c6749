#include "projects/project_lock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace loomwise {
namespace {

// Whether thread `tid` of this process sleeps in a futex wait: where a thread that
// waits for a mutex held by another one is.
bool waits_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return in >> number && number == SYS_futex;
}

// Whether a second holder of `other` gets in while `held` is held: the second thread
// is seen either inside or waiting for its lock before the first one lets go. With
// `may_wait` false, waiting is not an answer: the second thread has ten seconds to get
// in.
bool enters_while_held(const std::filesystem::path& held, const std::filesystem::path& other, bool may_wait) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> entered{false};
  std::thread second;
  {
    ProjectLock lock(held);
    second = std::thread([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      ProjectLock again(other);
      entered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered && !(may_wait && tid != 0 && waits_in_futex(tid)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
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
  EXPECT_FALSE(enters_while_held("/data/projects/site", "/data/projects/./site/", true));
  EXPECT_TRUE(enters_while_held("/data/projects/site", "/data/projects/other", false));
  // The lock can be taken again once every holder has gone.
  { ProjectLock lock("/data/projects/site"); }
  { ProjectLock lock("/data/projects/site"); }
}

}  // namespace
}  // namespace loomwise
