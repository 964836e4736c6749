// The projects list over real directories.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "projects/project_list.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  using namespace std::chrono;
  fs::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(unix_seconds))));
}

void make_project(const fs::path& projects, const std::string& name, std::int64_t ts) {
  write_text(projects / name / "index.html", "<p>" + name + "</p>");
  set_mtime(projects / name / "index.html", ts);
}

std::vector<std::string> names_of(const std::string& answer) {
  std::vector<std::string> names;
  std::optional<Json> parsed = parse_json(answer);
  if (!parsed) return names;
  for (const Json& item : (*parsed)["projects"]) names.push_back(item["project"].get<std::string>());
  return names;
}

class ProjectsList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::shared_data_dir(); }
};

TEST_F(ProjectsList, NewestTwelveWithTheirPages) {
  TempDir projects;
  // Created out of order so that the listing order is not the answer's.
  const int order[] = {7, 2, 12, 0, 5, 9, 1, 11, 3, 8, 10, 4, 6};
  for (int i : order) make_project(projects.path(), "p" + std::to_string(i), 1'700'000'000 + i);
  std::string answer = projects_list_json(projects.path());
  std::vector<std::string> want;
  for (int i = 12; i >= 1; --i) want.push_back("p" + std::to_string(i));
  EXPECT_EQ(names_of(answer), want);  // p0, the oldest, is cut
  EXPECT_NE(answer.find(R"({"project":"p12","ts":1700000012,"dir":)" +
                        json_quote((projects.path() / "p12").string()) + "}"),
            std::string::npos)
      << answer;
}

TEST_F(ProjectsList, OnlyDirectoriesWithAPageFileAndEqualTimesInListingOrder) {
  TempDir projects;
  const fs::path& p = projects.path();
  for (const char* name : {"tie-a", "tie-b", "tie-c"}) make_project(p, name, 1000);
  make_project(p, "newer", 2000);
  fs::create_directories(p / "no-page");
  write_text(p / "no-page" / "other.html", "x");
  fs::create_directories(p / "page-is-dir" / "index.html");
  write_text(p / "loose-file", "not a project");
  make_project(p, "linked-target", 500);
  fs::create_directories(p / "linked");
  fs::create_symlink(p / "linked-target" / "index.html", p / "linked" / "index.html");
  fs::create_directories(p / "dangling");
  fs::create_symlink(p / "nowhere.html", p / "dangling" / "index.html");
  make_project(p, "bad-\xff-name", 3000);  // not UTF-8

  std::vector<std::string> ties;
  for (const auto& entry : fs::directory_iterator(p)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("tie-")) ties.push_back(name);
  }
  std::vector<std::string> want = {"newer"};
  want.insert(want.end(), ties.begin(), ties.end());
  // The link is followed: "linked" has the target's time; which of the two comes first
  // is the listing's order.
  std::vector<std::string> got = names_of(projects_list_json(p));
  ASSERT_EQ(got.size(), 6u) << projects_list_json(p);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4), want);
  EXPECT_TRUE((got[4] == "linked" && got[5] == "linked-target") ||
              (got[4] == "linked-target" && got[5] == "linked"));
}

TEST_F(ProjectsList, RouteAndUnlistableDirectory) {
  TempDir scratch;
  EXPECT_EQ(projects_list_json(scratch / "missing"), R"({"projects":[]})");

  const fs::path projects = testing::shared_data_dir() / "projects";
  make_project(projects, "site", 1'600'000'000);
  HttpResponse r = testing::call_route("GET", "/api/projects");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testing::header_of(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:4272");
  EXPECT_EQ(r.body, R"({"projects":[{"project":"site","ts":1600000000,"dir":)" +
                        json_quote((projects / "site").string()) + "}]}");
}

}  // namespace
}  // namespace loomwise
