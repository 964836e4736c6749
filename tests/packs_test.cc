#include "making/packs.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "server/control_server.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::call_route;
using testing::TempDir;
using testing::write_text;

// The pack list with the library's switch, folder and count filled in.
std::string pack_list(bool enabled, const std::string& folder_json, size_t count) {
  return R"({"packs":[{"available":true,"config":{"count":)" + std::to_string(count) +
         R"(,"folder":)" + folder_json +
         R"(},"dataPath":"Reads a folder on this Mac and grounds builds in it — nothing leaves your machine.","enabled":)" +
         (enabled ? "true" : "false") +
         R"(,"id":"local-library","kind":"source","name":"Local document library","runs":"desktop","summary":"Ground new pages in your own documents (PDFs, notes), cited by file name."},)"
         R"({"available":false,"config":{"note":"Comes with the opt-in embeddings build."},"dataPath":"Embeds your documents locally — nothing, not even the embeddings, leaves your machine.","enabled":false,"id":"local-embeddings","kind":"source","name":"Local semantic search","runs":"desktop","summary":"Smarter library retrieval using on-device, open-source embeddings."}]})";
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

class Packs : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::shared_data_dir();
    fs::remove(packs_file_path());
    fs::remove(library_folder_file_path());
  }
  HttpResponse post_packs(std::string body) { return call_route("POST", "/api/packs", body); }
  HttpResponse post_library(std::string body) { return call_route("POST", "/api/library", body); }

  TempDir library_{"lw-packs"};
};

TEST_F(Packs, SwitchesAndFolderMakeTheListing) {
  HttpResponse r = call_route("GET", "/api/packs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(testing::header_of(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, pack_list(false, "null", 0));

  // Storing a folder while no flag is stored switches the library on.
  write_text(library_.path() / "a.md", "a");
  write_text(library_.path() / "b.txt", "b");
  r = post_library(R"({"path":")" + library_.path().string() + "\"}");
  EXPECT_EQ(r.body, R"({"path":)" + quoted(library_.path()) + R"(,"count":2})");
  EXPECT_EQ(call_route("GET", "/api/packs").body, pack_list(true, quoted(library_.path()), 2));

  r = post_packs(R"({"id":"local-library","enabled":false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, pack_list(false, quoted(library_.path()), 2));
  EXPECT_EQ(read_file(packs_file_path()), R"({"local-library":{"enabled":false}})");

  // Requests that are not a string id with a boolean change nothing and still answer.
  for (const char* body : {R"({"id":"local-library","enabled":"true"})", R"({"enabled":true})",
                           R"({"id":7,"enabled":true})", "[1]", "not json", ""}) {
    r = post_packs(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, pack_list(false, quoted(library_.path()), 2)) << body;
  }

  // Clearing the folder while the flag true is stored leaves the pack on.
  post_packs(R"({"id":"local-library","enabled":true})");
  post_library(R"({"path":"   "})");
  EXPECT_EQ(call_route("GET", "/api/packs").body, pack_list(true, "null", 0));

  // Any other id only adds a member to the file.
  r = post_packs(R"({"id":"local-embeddings","enabled":true})");
  EXPECT_EQ(r.body, pack_list(true, "null", 0));
  EXPECT_EQ(read_file(packs_file_path()),
            R"({"local-embeddings":{"enabled":true},"local-library":{"enabled":true}})");
}

// Switches changed at the same moment (two toggles in quick succession, two windows)
// are all kept: none is lost to another one's read of the file before it was written.
TEST_F(Packs, SwitchesChangedAtOnceAreAllKept) {
  constexpr int SWITCHES = 16;
  std::vector<std::thread> posts;
  for (int i = 0; i < SWITCHES; ++i)
    posts.emplace_back([this, i] {
      for (bool enabled : {false, true})
        post_packs(R"({"id":"pack-)" + std::to_string(i) + R"(","enabled":)" + (enabled ? "true" : "false") + "}");
    });
  for (std::thread& post : posts) post.join();
  std::optional<Json> stored = parse_json(read_file(packs_file_path()).value_or(""));
  ASSERT_TRUE(stored && stored->is_object());
  for (int i = 0; i < SWITCHES; ++i)
    EXPECT_EQ((*stored)["pack-" + std::to_string(i)], (Json{{"enabled", true}})) << i;
}

TEST_F(Packs, MalformedFilesReadAsTheirDefaults) {
  for (const char* content : {"[1,2]", "true", "{\"local-library\":", "", "caf\xe9"}) {
    write_text(packs_file_path(), content);
    EXPECT_EQ(read_packs(), Json::object()) << content;
    set_pack_enabled("local-embeddings", false);
    EXPECT_EQ(read_file(packs_file_path()), R"({"local-embeddings":{"enabled":false}})") << content;
  }
  // A flag that is no boolean counts as not stored.
  for (const char* content : {R"({"local-library":{"enabled":"false"}})",
                              R"({"local-library":{"enabled":0}})", R"({"local-library":true})"}) {
    write_text(packs_file_path(), content);
    fs::remove(library_folder_file_path());
    EXPECT_FALSE(library_enabled()) << content;
    ASSERT_TRUE(write_library_folder(library_.path().string()));
    EXPECT_TRUE(library_enabled()) << content;
  }
  // Switching replaces the member whole.
  write_text(packs_file_path(), R"({"local-library":{"enabled":true,"extra":1},"other":{"x":2}})");
  set_pack_enabled("local-library", false);
  EXPECT_EQ(read_file(packs_file_path()), R"({"local-library":{"enabled":false},"other":{"x":2}})");

  // The folder file is trimmed; white space alone is no folder.
  write_text(library_folder_file_path(), "  /srv/docs lib \n");
  EXPECT_EQ(read_library_folder(), "/srv/docs lib");
  write_text(library_folder_file_path(), " \n\t\u00a0");
  EXPECT_EQ(read_library_folder(), std::nullopt);
  ASSERT_TRUE(write_library_folder("\t/srv/docs\n"));
  EXPECT_EQ(read_file(library_folder_file_path()), "/srv/docs");
}

TEST_F(Packs, LibraryRouteStoresOnlyExistingFolders) {
  const HttpResponse none = call_route("GET", "/api/library");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"path":"","count":0})");

  write_text(library_.path() / "file.txt", "x");
  HttpResponse r = post_library(R"({"path":")" + (library_.path() / "file.txt").string() + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"that folder doesn't exist"})");
  EXPECT_FALSE(fs::exists(library_folder_file_path()));
  r = post_library(R"({"path":"/no/such/folder"})");
  EXPECT_EQ(r.status, 400);

  r = post_library(R"({"path":"  )" + library_.path().string() + R"( \n"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"path":)" + quoted(library_.path()) + R"(,"count":1})");
  EXPECT_EQ(read_file(library_folder_file_path()), library_.path().string());
  EXPECT_EQ(call_route("GET", "/api/library").body, r.body);

  // A folder that has gone since shows with its path and no files.
  const fs::path gone = library_.path() / "gone";
  fs::create_directory(gone);
  post_library(R"({"path":")" + gone.string() + "\"}");
  fs::remove(gone);
  EXPECT_EQ(call_route("GET", "/api/library").body, R"({"path":)" + quoted(gone) + R"(,"count":0})");

  for (const char* body : {R"({"path":" "})", R"({"path":null})", "{}", "oops"}) {
    ASSERT_TRUE(write_library_folder(library_.path().string()));
    r = post_library(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, R"({"path":"","count":0})") << body;
    EXPECT_FALSE(fs::exists(library_folder_file_path())) << body;
  }
}

// A folder file that cannot be written or removed (here a folder stands in its place,
// so that no rename or removal can replace it): each change answers 400 with the
// system's words and the folder that is stored (none that can be read), never the
// folder asked for.
TEST_F(Packs, LibraryChangeThatCannotBeStoredSaysSo) {
  fs::create_directories(library_folder_file_path() / "in-the-way");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":")" + library_.path().string() + "\"}", "Is a directory"},
      {R"({"path":"  "})", "Directory not empty"},
  };
  for (const auto& [body, error] : cases) {
    HttpResponse r = post_library(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":")" + error + R"(","path":"","count":0})") << body;
    EXPECT_EQ(call_route("GET", "/api/library").body, R"({"path":"","count":0})") << body;
  }
  fs::remove_all(library_folder_file_path());
}

TEST(LibraryWalk, ObeysItsLimits) {
  TempDir dir("lw-walk");
  const fs::path& root = dir.path();
  const char* taken[] = {"Report.PDF", "read.Markdown", "notes.md", "plain.txt", "a/b/c/d/level4.txt"};
  const char* passed_over[] = {"page.html", "notes.docx", "README", ".notes.md", ".git/config.txt",
                               "a/.hidden/x.md", "a/b/c/d/e/level5.txt", "dot."};
  for (const char* name : taken) write_text(root / name, "x");
  for (const char* name : passed_over) write_text(root / name, "x");
  fs::create_directory_symlink(root / "a", root / "link");  // links are followed
  std::set<std::string> found;
  for (const fs::path& path : list_library_files(root)) found.insert(path.lexically_relative(root).string());
  EXPECT_EQ(found, (std::set<std::string>{"Report.PDF", "read.Markdown", "notes.md", "plain.txt",
                                          "a/b/c/d/level4.txt", "link/b/c/d/level4.txt"}));

  // A subfolder's files stand where the subfolder was met.
  TempDir order("lw-walk-order");
  for (const char* name : {"x1.md", "sub/y1.md", "sub/y2.md", "x2.md"}) write_text(order / name, "x");
  std::vector<std::string> listed;
  for (const fs::path& path : list_library_files(order.path()))
    listed.push_back(path.lexically_relative(order.path()).string());
  std::vector<std::string> expected;
  for (const fs::directory_entry& entry : fs::directory_iterator(order.path())) {
    if (entry.is_directory()) {
      for (const fs::directory_entry& inner : fs::directory_iterator(entry.path()))
        expected.push_back("sub/" + inner.path().filename().string());
    } else {
      expected.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(listed, expected);

  TempDir many("lw-walk-many");
  for (int i = 0; i < 300; ++i) write_text(many / ("top" + std::to_string(i) + ".txt"), "x");
  for (int i = 0; i < 300; ++i) write_text(many / "sub" / ("in" + std::to_string(i) + ".md"), "x");
  EXPECT_EQ(list_library_files(many.path()).size(), 500u);
  EXPECT_EQ(list_library_files(root / "missing").size(), 0u);
}

}  // namespace
}  // namespace loomwise
