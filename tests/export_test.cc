// Project export through POST /api/export: archives read back by python's zipfile and
// by unzip, the walk rules, the size limit, the name rule, the Downloads folder and the
// error answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/settings.h"
#include "projects/export.h"
#include "projects/repository.h"
#include "server/control_server.h"
#include "support/scoped_env.h"
#include "support/hex.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Runs the test body in `dir` and goes back afterwards.
class ScopedCwd {
 public:
  // Saves the directory in effect before changing to `dir`, so the destructor can return to it
  // even when the test body fails part-way.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  // The working directory at construction, set back by the destructor.
  fs::path old_;
};

// Puts a lister in place of the system's for one test.
class ScopedLister {
 public:
  // Installs `lister` as the one export walks use; the destructor passes std::nullopt, so later
  // tests list through the system's lister again.
  explicit ScopedLister(ExportLister lister) { override_export_lister(std::move(lister)); }
  ~ScopedLister() { override_export_lister(std::nullopt); }
};

// Whole seconds since the epoch, truncated, in the unit that export_file_name takes; tests bracket
// a request with two calls and try every second in between.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using testing::hex;

// A file of `size` bytes that takes no disk space.
void make_sparse(const fs::path& path, off_t size) {
  // Creates missing parent folders first, so callers can name a file deep in a fresh tree.
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate on the empty file extends it to `size` without writing any byte. An ASSERT here
  // returns from this helper only, so the calling test goes on with the failure already recorded.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Sorted file names directly in `dir`. The error_code overload makes a folder that does not exist
// give an empty list instead of throwing, so a Downloads folder that was never made reads as
// empty.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One archive entry as python_read reports it, with its content as hex so that binary data
// compares as text.
struct ReadEntry {
  std::string name;
  std::string data_hex;
};

// The archive as python's zipfile sees it: {"bad": first entry with a wrong CRC or
// null, "entries": [{name, date, method, flags, size, data (hex)}]}.
Json python_read(const fs::path& archive) {
  // Prints one JSON object. testzip() returns the name of the first entry whose CRC fails or None,
  // which json.dumps writes as null; z.read(i) returns each entry's uncompressed bytes.
  static const char* script = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
entries = [{"name": i.filename, "date": list(i.date_time), "method": i.compress_type,
            "flags": i.flag_bits, "size": i.file_size, "data": z.read(i).hex()}
           for i in z.infolist()]
print(json.dumps({"bad": z.testzip(), "entries": entries}))
)";
  // The archive path is the script's first argument; both streams are piped so python's error text
  // can go into the failure message.
  Command command{"python3", {"-c", script, archive.string()}};
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  // Bounded at 60 seconds so a stalled interpreter fails the test instead of hanging it.
  Result<Output> run = run_command(command, {}, std::chrono::seconds(60));
  EXPECT_TRUE(run && run->status == 0) << (run ? run->err : run.error());
  // On a failed run, and on output that does not parse, a default Json comes back after the
  // failure is recorded, so callers find no entries.
  if (!run || run->status != 0) return Json();
  return parse_json(run->out).value_or(Json());
}

// Each test gets a private HOME, while projects are made in the shared projects folder and removed
// again by the destructor.
class ExportTest : public ::testing::Test {
 protected:
  // HOME points at the fixture's temporary home and USERPROFILE is unset, so an export lands in
  // downloads() unless a test changes them.
  ExportTest() : home_env_("HOME"), profile_env_("USERPROFILE") {
    home_env_.set(home_.path().string());
    profile_env_.set(std::nullopt);
  }
  // remove_all does not follow symbolic links, so a project that is a link to another folder loses
  // only the link, never its target.
  ~ExportTest() override {
    for (const fs::path& p : projects_) fs::remove_all(p);
  }

  // Creates the folder if it is not there yet and records it for removal at the end of the test.
  fs::path project(const std::string& name) {
    fs::path dir = projects_dir() / name;
    fs::create_directories(dir);
    projects_.push_back(dir);
    return dir;
  }
  fs::path downloads() const { return home_ / "Downloads"; }

  // Sends the body through testing::call_route, the same route a client request reaches.
  static HttpResponse post(std::string body) {
    return testing::call_route("POST", "/api/export", std::move(body));
  }
  // json_quote escapes the name, so names with quotes or slashes arrive as the same string.
  static HttpResponse post_project(const std::string& name) {
    return post("{\"project\":" + json_quote(name) + "}");
  }

  // The only header of every export answer.
  static void expect_json_only(const HttpResponse& r) {
    // ASSERT stops this helper on a wrong header count, so the two checks below never index past
    // the end.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Content-Type");
    EXPECT_EQ(r.headers[0].second, "application/json");
  }

  // Exports `name`, checks the 200 answer (ending in `more` members) and returns the
  // archive's path.
  fs::path export_ok(const std::string& name, const fs::path& folder, const std::string& more = "") {
    // Taken before and after the request: with before 100 and after 101, the loop below accepts a
    // name for second 100 or 101.
    int64_t before = unix_now();
    HttpResponse r = post_project(name);
    int64_t after = unix_now();
    EXPECT_EQ(r.status, 200) << r.body;
    expect_json_only(r);
    std::optional<Json> body = parse_json(r.body);
    // A missing "path" member returns an empty path, which every caller checks with
    // ASSERT_FALSE(archive.empty()).
    if (!body || !body->contains("path")) {
      ADD_FAILURE() << r.body;
      return {};
    }
    fs::path path = (*body)["path"].get<std::string>();
    // The "bytes" member must equal the size of the file on disk.
    uintmax_t size = fs::file_size(path);
    // Compared as one exact string, so the members must come in the order ok, path, bytes, then
    // `more`, such as ,"left_out":["video.mp4"].
    EXPECT_EQ(r.body, "{\"ok\":true,\"path\":" + json_quote(path.string()) +
                          ",\"bytes\":" + std::to_string(size) + more + "}");
    bool named = false;
    for (int64_t t = before; t <= after; ++t)
      named = named || path == folder / export_file_name(name, t);
    EXPECT_TRUE(named) << path;
    return path;
  }

  // First, so that the saved HOME is the isolated one.
  bool isolated_ = (testing::shared_data_dir(), true);
  // Temporary folder that serves as HOME; Downloads is made inside it by the export.
  TempDir home_{"lw-export-home"};
  ScopedEnv home_env_;
  ScopedEnv profile_env_;
  // Project folders and links to remove when the test ends.
  std::vector<fs::path> projects_;
};

TEST_F(ExportTest, ArchiveReadsBackInPythonAndUnzip) {
  fs::path dir = project("readback");
  std::string binary;
  // 768 bytes: each value from 0 to 255, three times over, so every byte value passes through the
  // archive.
  for (int i = 0; i < 3 * 256; ++i) binary.push_back(static_cast<char>(i & 0xFF));
  // Covers dot files, the .git folder, an empty file, a deep path, a non-ASCII name and a project
  // file with the same name as the generated read-me.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<!doctype html><h1>Hi</h1>\n"},
      {"assets/logo.bin", binary},
      {"empty.txt", ""},
      {".env", "KEY=1\n"},
      {".git/HEAD", "ref: refs/heads/main\n"},
      {"src/a/b/c/deep.js", "export {};\n"},
      {"caf\xC3\xA9.txt", "\xC3\xA9\n"},
      {"LOOMWISE_EXPORT.md", "the project's own read-me\n"},
  };
  for (const auto& [name, data] : files) write_text(dir / name, data);
  write_text(dir / "bad\xFF.txt", "x");  // not UTF-8: the name comes out with U+FFFD
  // Folders that hold no file produce no entry: the count checked below has no room for them.
  fs::create_directories(dir / "hollow" / "inner");

  // Every file must reach the archive and come back byte for byte.
  fs::path archive = export_ok("readback", downloads());
  ASSERT_FALSE(archive.empty());

  Json read = python_read(archive);
  ASSERT_TRUE(read.is_object());
  // Null means testzip found no entry with a wrong CRC.
  EXPECT_TRUE(read["bad"].is_null()) << read["bad"];
  std::vector<ReadEntry> entries;
  for (const Json& e : read["entries"]) {
    // Each entry carries the fixed date 1980-01-01 00:00:00 and method 0, stored without
    // compression, whatever the file's own time.
    EXPECT_EQ(e["date"], Json::parse("[1980,1,1,0,0,0]")) << e["name"];
    EXPECT_EQ(e["method"], 0) << e["name"];
    entries.push_back({e["name"].get<std::string>(), e["data"].get<std::string>()});
  }
  // Two more than `files`: the file with the invalid name and the generated read-me; the empty
  // folders add nothing.
  ASSERT_EQ(entries.size(), files.size() + 2);

  // The generated read-me comes last, after the project's file of the same name.
  EXPECT_EQ(entries.back().name, "LOOMWISE_EXPORT.md");
  // The last entry holds the generated text, not the project's own file of the same name.
  EXPECT_EQ(entries.back().data_hex, hex(export_readme("readback")));
  // With the generated read-me removed, the rest is compared as a set, so the walk order does not
  // matter; the project's own read-me stays among them.
  entries.pop_back();

  std::set<std::pair<std::string, std::string>> got, want;
  for (const ReadEntry& e : entries) got.insert({e.name, e.data_hex});
  for (const auto& [name, data] : files) want.insert({name, hex(data)});
  // The file with the invalid byte in its name, under the converted name described where it is
  // written.
  want.insert({"bad\xEF\xBF\xBD.txt", hex("x")});
  EXPECT_EQ(got, want);

  // unzip -t checks every entry's CRC without extracting; -q limits output to the summary line
  // checked below.
  Command unzip{"unzip", {"-t", "-q", archive.string()}};
  unzip.out = Stdio::Pipe;
  unzip.err = Stdio::Pipe;
  Result<Output> tested = run_command(unzip, {}, std::chrono::seconds(60));
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->status, 0) << tested->out << tested->err;
  EXPECT_NE(tested->out.find("No errors detected"), std::string::npos) << tested->out;
}

// A project with no files still exports, and its Downloads folder then holds that one archive and
// nothing else.
TEST_F(ExportTest, EmptyProjectHoldsTheReadmeAlone) {
  project("hollow");
  fs::path archive = export_ok("hollow", downloads());
  ASSERT_FALSE(archive.empty());
  Json read = python_read(archive);
  ASSERT_EQ(read["entries"].size(), 1u);
  EXPECT_EQ(read["entries"][0]["name"], "LOOMWISE_EXPORT.md");
  EXPECT_EQ(dir_names(downloads()), std::vector<std::string>{archive.filename()});
}

TEST(ExportReadme, CarriesTheProjectNameAndSite) {
  // The name holds a hyphen, an underscore and a digit, all accepted in project names.
  std::string text = export_readme("my-site_2");
  // Exactly 25 line breaks, and the text ends with one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_EQ(text.back(), '\n');
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first, "# my-site_2 \xE2\x80\x94 exported from Loomwise");
  EXPECT_NE(text.find("\n\nMade with Loomwise (" + std::string(SITE_BASE) +
                      ") \xE2\x80\x94 an EU-sovereign tool that lets\n"),
            std::string::npos);
  // No '{' anywhere in the text.
  EXPECT_EQ(text.find('{'), std::string::npos);
  EXPECT_TRUE(text.ends_with("re-hosted elsewhere; everything else works standalone.\n"));
}

TEST(CollectExportFiles, WalkRules) {
  // Each case writes a file whose content is its own path and says whether the walk must take it.
  TempDir root("lw-walk");
  struct Case {
    const char* path;
    bool taken;
  };
  const Case cases[] = {
      {"index.html", true},
      {".env", true},
      {".git/objects/ab/cdef", true},
      {"dist/bundle.js", false},
      {".vite/deps.json", false},
      {".next/build", false},
      {"target/out", false},
      {".cache/x", false},
      {"node_modules/pkg/index.js", false},
      {"dist-desktop/app", false},
      {"src/lib/node_modules/deep.js", false},  // left out at any depth
      {"a/b/c/dist/deeper.js", false},
      {"a/b/c/kept.js", true},
      {"Dist/kept.js", true},  // names are compared case-sensitively
      {"Node_modules/kept.js", true},
      {"files/dist", true},  // a file with a left-out directory's name
      {".DS_Store", false},
      {"src/.DS_Store", false},
      {".ds_store", true},
      {"sub/.DS_Store/inside.txt", true},  // a directory of that name is walked
  };
  // write_text makes parent folders, so nested paths create the left-out directories themselves.
  for (const Case& c : cases) write_text(root / c.path, c.path);

  std::vector<ExportFile> files;
  uint64_t total = 0;
  // Root and start folder are the same here, so names come out relative to `root`; `total` starts
  // at zero and grows by each file's size.
  ASSERT_TRUE(collect_export_files(files, root.path(), root.path(), total));
  std::set<std::string> got;
  uint64_t bytes = 0;
  for (const ExportFile& f : files) {
    got.insert(f.name);
    // `source` is the file's full path, `name` the path inside the archive relative to the root.
    EXPECT_EQ(f.source, root / f.name);
    EXPECT_EQ(f.size, f.name.size());  // each file holds its own path
    bytes += f.size;
  }
  for (const Case& c : cases) EXPECT_EQ(got.count(c.path), c.taken ? 1u : 0u) << c.path;
  // Equal sizes mean no file was taken twice.
  EXPECT_EQ(files.size(), got.size());
  // `total` grew by exactly the bytes of the files taken.
  EXPECT_EQ(total, bytes);
}

// A link to a file is taken under the link's own name when what it leads to lies inside the
// project; links to folders are never walked, so "loop", "up" and "tree" add nothing.
TEST_F(ExportTest, FollowsFileLinksInsideTheProjectOnly) {
  fs::path root = project("links");
  TempDir outside("lw-outside");
  write_text(root / "page.html", "page");
  write_text(outside / "shared.css", "body{}");
  write_text(outside / "key.pem", "PRIVATE KEY");
  write_text(outside / "tree" / "far.txt", "far");
  fs::create_directory_symlink(".", root / "loop");  // back into the tree
  fs::create_directory_symlink("..", root / "up");
  fs::create_directory_symlink(outside / "tree", root / "tree");
  fs::create_symlink("page.html", root / "alias.html");
  fs::create_directories(root / "sub");
  // Goes out of the project by its parent and back in by the project's own name, so it ends inside
  // and is taken.
  fs::create_symlink("../../links/page.html", root / "sub" / "around.html");  // out and back in
  fs::create_symlink(outside / "shared.css", root / "shared.css");
  fs::create_symlink(fs::relative(outside / "key.pem", root), root / "key.pem");  // "../" out
  // Lies inside the project but leads to a link that leaves it, so it is left out like shared.css.
  fs::create_symlink("shared.css", root / "via-link.css");  // inside, to a link that leads out
  fs::create_symlink("nowhere", root / "dangling");
  // A named pipe, left out without failing the export.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // neither a directory nor a file

  fs::path archive = export_ok("links", downloads());
  ASSERT_FALSE(archive.empty());
  std::set<std::pair<std::string, std::string>> got;
  Json read = python_read(archive);
  for (const Json& e : read["entries"])
    got.insert({e["name"].get<std::string>(), e["data"].get<std::string>()});
  const std::set<std::pair<std::string, std::string>> want = {
      {"page.html", hex("page")},
      {"alias.html", hex("page")},
      {"sub/around.html", hex("page")},
      {"LOOMWISE_EXPORT.md", hex(export_readme("links"))}};
  // Only the real file, its two links that end inside and the read-me; every outside target, the
  // dangling link and the pipe are absent.
  EXPECT_EQ(got, want);
}

// A project folder that is itself a link answers 404 whether it leads outside or to another
// project.
TEST_F(ExportTest, ProjectFolderThatIsALinkIsNoProject) {
  TempDir outside("lw-outside");
  write_text(outside / "key.pem", "PRIVATE KEY");
  write_text(project("real") / "index.html", "page");
  struct Case {
    std::string name;
    fs::path target;
  } cases[] = {
      {"linked-out", outside.path()},
      {"linked-in", "real"},  // to another project
  };
  for (const Case& c : cases) {
    // Each link is made in the shared projects folder and recorded so the fixture removes it.
    fs::create_directory_symlink(c.target, projects_dir() / c.name);
    projects_.push_back(projects_dir() / c.name);
    HttpResponse r = post_project(c.name);
    EXPECT_EQ(r.status, 404) << c.name;
    EXPECT_EQ(r.body, R"({"error":"project not found"})") << c.name;
  }
  // Refused exports write nothing, so Downloads was never even made.
  EXPECT_TRUE(dir_names(downloads()).empty());
  export_ok("real", downloads());  // a project folder of its own still exports
}

// A folder swapped for a link to another place after it was listed: the files copied
// are judged where they are at the moment they are read.
TEST_F(ExportTest, FolderSwappedForALinkAfterTheListingIsLeftOut) {
  // The swap runs when the listing of the project's top folder ends: "assets" was listed as a
  // folder, and by the time the walk enters it, it is a link to `outside`.
  fs::path dir = project("swapped");
  TempDir outside("lw-outside");
  write_text(dir / "index.html", "page");
  write_text(dir / "assets" / "key.pem", "public part");
  write_text(outside / "key.pem", "PRIVATE KEY");
  ScopedLister swap([&](const fs::path& listed, const ExportEntryFn& on_entry) -> Status {
    Status done = list_export_directory(listed, on_entry);
    if (listed == dir) {
      // The original folder moves out as well, so its harmless key.pem must also stay out of the
      // archive.
      fs::rename(dir / "assets", outside / "assets-was");
      fs::create_directory_symlink(outside.path(), dir / "assets");
    }
    return done;
  });
  fs::path archive = export_ok("swapped", downloads());
  ASSERT_FALSE(archive.empty());
  const Json read = python_read(archive);
  std::set<std::string> names;
  for (const Json& e : read["entries"]) {
    names.insert(e["name"].get<std::string>());
    // No entry may contain the outside key's bytes under any name.
    EXPECT_EQ(e["data"].get<std::string>().find(hex("PRIVATE KEY")), std::string::npos) << e["name"];
  }
  EXPECT_EQ(names, (std::set<std::string>{"index.html", "LOOMWISE_EXPORT.md"}));
}

// Exports taken while page changes commit (restores here, which write and commit the
// page as a make job does): every archive holds one state of the project, whose
// history git reads whole.
TEST_F(ExportTest, ExportsTakenWhilePagesCommitHoldAWholeHistory) {
  // Thirty commits, each changing index.html and adding one more stylesheet, so the two newest
  // states differ in files as well as content.
  fs::path dir = project("busy");
  for (int i = 0; i < 30; ++i) {
    write_text(dir / "index.html", "<h1>version " + std::to_string(i) + "</h1>");
    write_text(dir / ("styles" + std::to_string(i) + ".css"), "h1{order:" + std::to_string(i) + "}");
    git_snapshot(dir, "version " + std::to_string(i));
  }
  Result<Output> heads = run_git(dir, {"rev-list", "--max-count=2", "HEAD"});
  ASSERT_TRUE(heads && heads->status == 0);
  // rev-list prints one 40-character hash per line, newest first, so the second hash starts after
  // the first and its newline, at offset 41.
  const std::string newest = heads->out.substr(0, 40), older = heads->out.substr(41, 40);

  std::atomic<bool> done{false};
  std::atomic<int> restores{0};
  // Restores the two newest commits in turn until the exports end, so each export overlaps files
  // and objects being rewritten.
  std::thread changes([&] {
    for (int i = 0; !done; ++i) {
      HttpResponse r = testing::call_route(
          "POST", "/api/restore",
          "{\"project\":\"busy\",\"hash\":\"" + (i % 2 ? newest : older) + "\"}");
      EXPECT_EQ(r.status, 200) << r.body;
      ++restores;
    }
  });
  for (int i = 0; i < 12; ++i) {
    fs::path archive = export_ok("busy", downloads());
    // A failed export is already recorded by export_ok; further rounds would only repeat it.
    if (archive.empty()) break;
    TempDir unpacked("lw-unpacked");
    Command unzip{"python3", {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                              archive.string(), unpacked.path().string()}};
    Result<Output> extracted = run_command(unzip, {}, std::chrono::seconds(60));
    ASSERT_TRUE(extracted && extracted->status == 0);
    // fsck proves every object in the unpacked history is present and sound; log proves the
    // history reads from HEAD.
    for (std::vector<std::string> check : {std::vector<std::string>{"fsck", "--no-progress"},
                                           std::vector<std::string>{"log", "--format=%s"}}) {
      Result<Output> git = run_git(unpacked.path(), check);
      ASSERT_TRUE(git.ok()) << git.error();
      EXPECT_EQ(git->status, 0) << "export " << i << ", git " << check[0] << ": " << git->err;
    }
    // Removed so each round starts with an empty Downloads folder.
    fs::remove(archive);
  }
  done = true;
  changes.join();
  // At least one restore must have finished, so the exports really ran while commits changed the
  // project.
  EXPECT_GT(restores.load(), 0);
}

TEST(CollectExportFiles, SizeLimitLeavesOutWhatDoesNotFitAndGoesOn) {
  TempDir root("lw-limit");
  // One byte over the limit: it can never fit, even into an empty total.
  make_sparse(root / "huge.bin", static_cast<off_t>(EXPORT_SIZE_LIMIT) + 1);
  write_text(root / "sixty.txt", std::string(60, 's'));
  write_text(root / "forty.txt", std::string(40, 'f'));

  // 100 bytes below the limit: the two small files fill it exactly, in either order,
  // and the huge one is left out wherever the listing puts it.
  std::vector<ExportFile> files;
  // A file fits while total plus its size stays at or under the limit: 60 and 40 bring the total
  // from limit minus 100 to exactly the limit.
  uint64_t total = EXPORT_SIZE_LIMIT - 100;
  ASSERT_TRUE(collect_export_files(files, root.path(), root.path(), total));
  std::set<std::string> got;
  for (const ExportFile& f : files) got.insert(f.name);
  EXPECT_EQ(got, (std::set<std::string>{"forty.txt", "sixty.txt"}));
  EXPECT_EQ(total, EXPORT_SIZE_LIMIT);

  // A full total takes nothing more, not even one byte.
  write_text(root / "more" / "one.txt", "1");
  files.clear();
  // Starts in "more" with a full total; names stay relative to `root`.
  ASSERT_TRUE(collect_export_files(files, root.path(), root / "more", total));
  EXPECT_TRUE(files.empty());

  // st_blocks counts 512-byte blocks, so fewer than 64 means under 32 KiB were ever allocated.
  struct stat st {};
  ASSERT_EQ(::stat((root / "huge.bin").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks, 64);  // still sparse
}

TEST_F(ExportTest, FileBeyondTheLimitIsLeftOutOfTheArchive) {
  fs::path dir = project("big");
  // 300 MiB, sparse, far above the limit.
  make_sparse(dir / "video.mp4", 300 << 20);
  write_text(dir / "index.html", "<p>small</p>");
  write_text(dir / "sub" / "after.txt", "after");
  fs::path archive = export_ok("big", downloads(), R"(,"left_out":["video.mp4"])");
  ASSERT_FALSE(archive.empty());
  // Under 4 KiB shows none of the video's bytes went in, while files walked after it did.
  EXPECT_LT(fs::file_size(archive), 4096u);
  Json read = python_read(archive);
  std::set<std::string> names;
  for (const Json& e : read["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"index.html", "sub/after.txt", "LOOMWISE_EXPORT.md"}));
}

// The history goes into an archive whole or the export fails: past the limit, working
// files are left out and named in the answer, never a file of ".git" (nor a branch in
// a folder of a left-out name), and the unpacked archive passes `git fsck`.
TEST_F(ExportTest, AnArchiveHoldsTheWholeHistoryOrNone) {
  // Lowers the limit to 256 KiB for this test only; the destructor restores the default with
  // std::nullopt.
  struct ScopedLimit {
    explicit ScopedLimit(uint64_t limit) { override_export_size_limit(limit); }
    ~ScopedLimit() { override_export_size_limit(std::nullopt); }
  } limit(256 << 10);
  // Bytes that git cannot pack smaller.
  auto noise = [](size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // A linear congruential sequence seeded per file, so no two files share content and git cannot
    // reduce them by deltas.
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    return bytes;
  };
  const struct {
    const char* name;
    int committed;  // files of 20 KiB in the history
    int loose;      // files of 20 KiB only in the working tree
    bool fits;
  } cases[] = {
      {"history-fits", 4, 20, true},
      {"history-too-large", 16, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = project(c.name);
    for (int i = 0; i < c.committed; ++i) write_text(dir / ("kept-" + std::to_string(i) + ".bin"), noise(20 << 10, i));
    git_snapshot(dir, "the kept files");
    // The branch's ref lives in a folder named "dist" inside .git, a name the walk leaves out
    // elsewhere; it must still come through.
    Result<Output> branched = run_git(dir, {"branch", "dist/old"});
    ASSERT_TRUE(branched && branched->status == 0);
    for (int i = 0; i < c.loose; ++i)
      write_text(dir / ("loose-" + std::to_string(i) + ".bin"), noise(20 << 10, 100 + i));

    if (!c.fits) {
      // Captured so the failed export can be shown to leave Downloads as it was.
      const std::vector<std::string> before = dir_names(downloads());
      HttpResponse r = post_project(c.name);
      EXPECT_EQ(r.status, 500);
      EXPECT_TRUE(r.body.starts_with(R"({"error":"could not write the export: the project's history (.git) holds )"))
          << r.body;
      EXPECT_TRUE(r.body.ends_with(R"( KiB, more than the 256 KiB that one export takes"})")) << r.body;
      EXPECT_EQ(dir_names(downloads()), before);
      continue;
    }
    HttpResponse r = post_project(c.name);
    ASSERT_EQ(r.status, 200) << r.body;
    std::optional<Json> answer = parse_json(r.body);
    ASSERT_TRUE(answer && answer->contains("left_out")) << r.body;
    const Json& left_out = (*answer)["left_out"];
    EXPECT_GT(left_out.size(), 0u);
    // Working copies of committed files that did not fit; git can restore these from the history
    // in the archive.
    std::set<std::string> committed_left_out;
    for (const Json& name : left_out) {
      const std::string file = name.get<std::string>();
      EXPECT_FALSE(file.starts_with(".git")) << file;
      if (file.starts_with("kept-")) committed_left_out.insert(file);
    }

    TempDir unpacked("lw-unpacked");
    Command unzip{"python3", {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                              (*answer)["path"].get<std::string>(), unpacked.path().string()}};
    Result<Output> extracted = run_command(unzip, {}, std::chrono::seconds(60));
    ASSERT_TRUE(extracted && extracted->status == 0);
    for (std::vector<std::string> check : {std::vector<std::string>{"fsck", "--no-progress", "--strict"},
                                           std::vector<std::string>{"rev-parse", "--verify", "-q", "dist/old"}}) {
      Result<Output> git = run_git(unpacked.path(), check);
      ASSERT_TRUE(git.ok()) << git.error();
      EXPECT_EQ(git->status, 0) << "git " << check[0] << ": " << git->err;
    }
    // The history's files that were left out are the only changes, and they come back.
    Result<Output> status = run_git(unpacked.path(), {"status", "--porcelain", "--untracked-files=no"});
    ASSERT_TRUE(status && status->status == 0);
    std::set<std::string> deleted;
    std::istringstream lines(status->out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with(" D ")) << line;
      deleted.insert(line.substr(3));
    }
    EXPECT_EQ(deleted, committed_left_out);
    // What the answer names is exactly what the archive lacks.
    for (const Json& name : left_out) EXPECT_FALSE(fs::exists(unpacked / name.get<std::string>())) << name;
    // Every file is either left out or at the top of the archive: with 4 committed and 20 loose
    // files, the two counts must sum to 26.
    EXPECT_EQ(static_cast<int>(left_out.size()) + static_cast<int>(dir_names(unpacked.path()).size()),
              c.committed + c.loose + 2);  // with ".git" and the read-me
  }
}

TEST_F(ExportTest, ProjectNameRule) {
  // 200 characters is accepted and 201 refused, so 200 is the longest name.
  const std::string longest(200, 'a');
  const std::string too_long(201, 'a');
  project(longest);
  project(too_long);
  project("Ok-name_9");
  // A plain file in the projects folder is not a project: it answers 404, not 400.
  write_text(projects_dir() / "plain-file", "not a directory");
  // Recorded so the fixture removes the file at the end.
  projects_.push_back(projects_dir() / "plain-file");

  const std::string invalid = R"({"error":"invalid or missing project"})";
  const std::string missing = R"({"error":"project not found"})";
  struct Case {
    std::string body;
    int status;
    std::string answer;  // empty: a 200 answer
  };
  const Case cases[] = {
      {"{\"project\":\"" + longest + "\"}", 200, ""},
      {R"({"project":"Ok-name_9","extra":1})", 200, ""},
      {"{\"project\":\"" + too_long + "\"}", 400, invalid},
      {R"({"project":""})", 400, invalid},
      {R"({"project":"a b"})", 400, invalid},
      {R"({"project":"a.b"})", 400, invalid},
      {R"({"project":"."})", 400, invalid},
      {R"({"project":".."})", 400, invalid},
      {R"({"project":"a/b"})", 400, invalid},
      {R"({"project":"..\/..\/etc"})", 400, invalid},
      {R"({"project":"caf\u00e9"})", 400, invalid},
      {R"({"project":7})", 400, invalid},
      {R"({"project":null})", 400, invalid},
      {R"({"name":"x"})", 400, invalid},
      {R"(["project"])", 400, invalid},
      {"not json", 400, invalid},
      {"", 400, invalid},
      {R"({"project":"nothing-here"})", 404, missing},
      {R"({"project":"plain-file"})", 404, missing},
  };
  for (const Case& c : cases) {
    // Every answer, error or not, carries only the JSON content type.
    HttpResponse r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // A 200 answer holds a path that changes with the time, so only its status and header are
    // checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    expect_json_only(r);
  }
}

TEST(ExportDownloadsDir, PicksHomeThenUserProfileThenCurrentDirectory) {
  testing::isolate_environment();
  TempDir cwd("lw-cwd");
  // Changes the working directory so the cases that fall back to it land in this temporary folder.
  ScopedCwd in(cwd.path());
  ScopedEnv home("HOME");
  ScopedEnv profile("USERPROFILE");
  const fs::path here = fs::current_path();
  struct Case {
    std::optional<std::string> home, profile;
    fs::path want;
  };
  // HOME wins when set, even when empty, which gives Downloads under the current folder; a value
  // that is not valid text is passed over; with neither usable, the current folder itself is used,
  // without Downloads.
  const Case cases[] = {
      {"/h/me", "/p/me", "/h/me/Downloads"},
      {std::nullopt, "/p/me", "/p/me/Downloads"},
      {"", "/p/me", here / "Downloads"},  // set and empty still counts
      {"\xFF", "/p/me", "/p/me/Downloads"},  // not valid text: passed over
      {"\xFF", "\xFE", here},
      {std::nullopt, std::nullopt, here},
  };
  for (const Case& c : cases) {
    home.set(c.home);
    profile.set(c.profile);
    EXPECT_EQ(export_downloads_dir(), c.want)
        << c.home.value_or("(unset)") << " " << c.profile.value_or("(unset)");
  }
}

TEST_F(ExportTest, WithoutHomeOrProfileWritesIntoTheCurrentDirectory) {
  TempDir cwd("lw-cwd");
  ScopedCwd in(cwd.path());
  // USERPROFILE is already unset by the fixture, so no home folder is left to use.
  home_env_.set(std::nullopt);
  write_text(project("here") / "a.txt", "a");
  fs::path archive = export_ok("here", fs::current_path());
  ASSERT_FALSE(archive.empty());
  EXPECT_TRUE(fs::is_regular_file(archive));
  // No Downloads folder is made when the current folder is used directly.
  EXPECT_FALSE(fs::exists(cwd / "Downloads"));
}

TEST_F(ExportTest, FailuresAnswer500AndLeaveNoArchive) {
  // A file that opens but cannot be read: listed as a file, a directory by the time
  // its content is copied.
  fs::path unreadable = project("unreadable");
  write_text(unreadable / "ok.txt", "fine");
  write_text(unreadable / "swapped.txt", "a file while listed");
  HttpResponse r;
  {
    // After the walk takes swapped.txt as a file, it is replaced by a folder, so reading its
    // content fails.
    ScopedLister swap([&](const fs::path& listed, const ExportEntryFn& on_entry) -> Status {
      return list_export_directory(listed, [&](const fs::directory_entry& e) -> Status {
        Status taken = on_entry(e);
        if (e.path().filename() == "swapped.txt") {
          fs::remove(e.path());
          fs::create_directory(e.path());
        }
        return taken;
      });
    });
    r = post_project("unreadable");
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"could not read project files: Is a directory"})");
  expect_json_only(r);
  // The failed export leaves no partial archive and no Downloads folder.
  EXPECT_EQ(dir_names(downloads()), std::vector<std::string>{});  // no partial archive

  // HOME is a file, so no Downloads folder can be made under it.
  write_text(project("fine") / "a.txt", "a");
  // HOME names a regular file, so a Downloads folder cannot be made under it.
  write_text(home_ / "file-home", "");
  home_env_.set((home_ / "file-home").string());
  r = post_project("fine");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"could not find your Downloads folder: Not a directory"})");
  expect_json_only(r);

  // Directories stand where the archive would go: the write fails and leaves nothing.
  home_env_.set(home_.path().string());
  const int64_t now = unix_now();
  // Folders stand at the archive's name for each second from now to five seconds on, so whichever
  // second the export uses, the write meets a folder.
  for (int64_t t = now; t <= now + 5; ++t) fs::create_directories(downloads() / export_file_name("fine", t));
  const std::vector<std::string> before = dir_names(downloads());
  r = post_project("fine");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"could not write the export: Is a directory"})");
  expect_json_only(r);
  // The folders already there are untouched and nothing is added beside them.
  EXPECT_EQ(dir_names(downloads()), before);
}

// A listing that fails at the start or part-way, at any depth, fails the whole export:
// a short archive must not pass for the project. The faults come through the lister
// seam, since root lists any directory whatever its permissions.
TEST_F(ExportTest, ListingThatFailsFailsTheExport) {
  fs::path dir = project("locked");
  write_text(dir / "index.html", "x");
  // Five files in deep/shut, so the fault can strike before the first entry or part-way.
  for (int i = 0; i < 5; ++i) write_text(dir / "deep" / "shut" / ("f" + std::to_string(i)), "x");
  const struct {
    const char* name;
    size_t entries_before_error;  // in "deep/shut"
    int error;
  } cases[] = {
      {"a directory that cannot be listed", 0, EACCES},
      {"a listing that fails part-way", 2, EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLister fault([&](const fs::path& listed, const ExportEntryFn& on_entry) -> Status {
      // Only deep/shut is faulted; every other folder lists normally.
      if (listed != dir / "deep" / "shut") return list_export_directory(listed, on_entry);
      size_t given = 0;
      Status status = list_export_directory(listed, [&](const fs::directory_entry& e) -> Status {
        // Entries counted from zero: with 0 the first entry already fails, with 2 two entries are
        // taken before the error.
        if (given++ == c.entries_before_error) return make_error(errno_text(c.error));
        return on_entry(e);
      });
      return status;
    });
    HttpResponse r = post_project("locked");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"could not read project files: " + errno_text(c.error) + "\"}");
    expect_json_only(r);
    // A failed listing at any depth leaves Downloads empty.
    EXPECT_EQ(dir_names(downloads()), std::vector<std::string>{});
  }
}

// The system's listing reports an error that ends it part-way, instead of ending as
// though the directory held no more.
TEST(ListExportDirectory, ReportsWhatEndsTheListing) {
  TempDir root("lw-list");
  write_text(root / "a.txt", "a");
  write_text(root / "b.txt", "b");
  size_t seen = 0;
  // Listing the two files calls the callback once for each.
  EXPECT_TRUE(list_export_directory(root.path(), [&](const fs::directory_entry&) {
    ++seen;
    return ok_status();
  }));
  EXPECT_EQ(seen, 2u);
  // The callback's error ends the listing and becomes its status.
  Status stopped = list_export_directory(root.path(), [](const fs::directory_entry&) -> Status {
    return make_error("stop here");
  });
  EXPECT_EQ(stopped.error(), "stop here");
  // Listing a regular file fails with the system's text for that error.
  EXPECT_EQ(list_export_directory(root / "a.txt", [](const fs::directory_entry&) { return ok_status(); })
                .error(),
            "Not a directory");
}

// A file listed and gone before its content is copied (a dev server's temporary file)
// is left out, and the export answers 200 with everything else.
TEST_F(ExportTest, FileGoneBeforeItIsCopiedIsLeftOut) {
  fs::path dir = project("churn");
  write_text(dir / "index.html", "page");
  // ".vite-temp" is not among the left-out names, so its files are walked.
  write_text(dir / ".vite-temp" / "dep.tmp.js", "gone soon");
  write_text(dir / ".vite-temp" / "kept.js", "kept");
  ScopedLister vanish([&](const fs::path& listed, const ExportEntryFn& on_entry) -> Status {
    return list_export_directory(listed, [&](const fs::directory_entry& e) -> Status {
      Status taken = on_entry(e);
      if (e.path().filename() == "dep.tmp.js") fs::remove(e.path());  // listed, then deleted
      return taken;
    });
  });
  fs::path archive = export_ok("churn", downloads());
  ASSERT_FALSE(archive.empty());
  const Json read = python_read(archive);
  // The entry that vanished is simply absent and every other entry stays sound.
  EXPECT_TRUE(read["bad"].is_null()) << read["bad"];
  std::set<std::string> names;
  for (const Json& e : read["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"index.html", ".vite-temp/kept.js", "LOOMWISE_EXPORT.md"}));
}

// The archive holds ".env" and ".git": it gets the mode the user's umask gives.
TEST_F(ExportTest, ArchiveModeFollowsTheUmask) {
  write_text(project("modes") / ".env", "KEY=1\n");
  // The archive's permission bits must equal 0666 with the mask cleared: 077 gives 0600, 022 gives
  // 0644, 002 gives 0664.
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{002}}) {
    // The previous umask is put back right after the export, before any assertion can end the
    // test.
    const mode_t saved = ::umask(mask);
    fs::path archive = export_ok("modes", downloads());
    ::umask(saved);
    ASSERT_FALSE(archive.empty());
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    // Removed so each mask's archive is judged alone.
    fs::remove(archive);
  }
}

TEST_F(ExportTest, AnExistingArchiveOfTheSameNameIsReplaced) {
  write_text(project("again") / "a.txt", "new");
  const int64_t now = unix_now();
  // A stale file stands at the archive's name for every second from now to five seconds on, so the
  // export must overwrite whichever it picks.
  for (int64_t t = now; t <= now + 5; ++t) write_text(downloads() / export_file_name("again", t), "stale");
  fs::path archive = export_ok("again", downloads());
  ASSERT_FALSE(archive.empty());
  // Entry 0 is a.txt, since the read-me comes last; its content is the new text, not "stale".
  EXPECT_EQ(python_read(archive)["entries"][0]["data"], hex("new"));
}

TEST_F(ExportTest, OnlyLoopbackPeersMayExport) {
  write_text(project("peer") / "a.txt", "a");
  struct Case {
    std::optional<std::string> remote;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.9.8.7", true},        {"::1", true},
      {std::nullopt, false},   {"10.0.0.2", false},        {"192.168.1.20", false},
      {"::ffff:127.0.0.1", false}, {"0:0:0:0:0:0:0:1", false}, {"", false},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/api/export";
    request.body = R"({"project":"peer"})";
    request.remote_addr = c.remote;
    HttpResponse r;
    // export_project is called directly so the request can carry each peer address.
    export_project(request, r);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200) << c.remote.value_or("(none)") << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << c.remote.value_or("(none)");
      // A refused peer gets 403 with this exact body and only the JSON header.
      EXPECT_EQ(r.body, R"({"error":"loopback only"})");
      expect_json_only(r);
    }
  }
}

}  // namespace
}  // namespace loomwise
