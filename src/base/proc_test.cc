#include "base/proc.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace loomwise {
namespace {

// The fields are counted from the last ")" of the command name, which may hold
// spaces, parentheses and digits of its own.
TEST(Proc, StatOfAProcessWhoseNameLooksLikeFields) {
  char old_name[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, old_name), 0);
  std::optional<ProcessStat> before = read_process_stat(::getpid());
  for (const char* name : {"a) R 1 2 3 (b", ") )", "x y z"}) {
    ASSERT_EQ(::prctl(PR_SET_NAME, name), 0);
    std::optional<ProcessStat> stat = read_process_stat(::getpid());
    ASSERT_TRUE(stat) << name;
    EXPECT_EQ(stat->parent, ::getppid()) << name;
    EXPECT_EQ(stat->session, ::getsid(0)) << name;
    EXPECT_EQ(stat->state, 'R') << name;
    ASSERT_TRUE(before);
    EXPECT_EQ(stat->start, before->start) << name;
  }
  ::prctl(PR_SET_NAME, old_name);
}

TEST(Proc, StartOnTheWallClockAndTheProcessList) {
  std::optional<std::time_t> started = process_started_at(::getpid());
  ASSERT_TRUE(started);
  const std::time_t now = std::time(nullptr);
  EXPECT_LE(*started, now);
  EXPECT_GT(*started, now - 3600) << "a test program that began over an hour ago";
  const std::vector<pid_t> pids = process_ids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
  // A pid that no process has (above the largest the system gives out).
  EXPECT_FALSE(read_process_stat(1 << 23));
  EXPECT_EQ(open_descriptors(1 << 23).size(), 0u);
  EXPECT_FALSE(process_cwd(1 << 23));
  ASSERT_TRUE(own_executable_dir());
  EXPECT_TRUE(std::filesystem::is_directory(*own_executable_dir()));
}

}  // namespace
}  // namespace loomwise
