#include "projects/project_list.h"

#include <gtest/gtest.h>

#include <chrono>

namespace loomwise {
namespace {

TEST(ProjectList, UnixSeconds) {
  using namespace std::chrono;
  auto at = [](milliseconds since_epoch) {
    return file_clock::from_sys(sys_time<milliseconds>(since_epoch));
  };
  EXPECT_EQ(unix_seconds(at(milliseconds(0))), 0u);
  EXPECT_EQ(unix_seconds(at(milliseconds(1999))), 1u);
  EXPECT_EQ(unix_seconds(at(milliseconds(1'700'000'000'500))), 1'700'000'000u);
  EXPECT_EQ(unix_seconds(at(milliseconds(-1500))), 0u);
  EXPECT_EQ(unix_seconds(at(hours(-24 * 365 * 30))), 0u);
}

TEST(ProjectList, EntriesTemplateAndLimit) {
  std::vector<ProjectEntry> entries = {{"a", 2, "/p/a"}, {"b\"", 1, "/p/b\""}, {"c", 0, "/p/c"}};
  EXPECT_EQ(project_entries_json(entries, 2),
            R"({"project":"a","ts":2,"dir":"/p/a"},{"project":"b\"","ts":1,"dir":"/p/b\""})");
  EXPECT_EQ(project_entries_json({}, 12), "");
}

}  // namespace
}  // namespace loomwise
