#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>

namespace loomwise {
namespace {

struct Scratch {
  Scratch() {
    std::string t = (fs::temp_directory_path() / "lw-files-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(path); }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path), {})); }
  fs::path path;
};

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(WriteFileAtomic, CreatesWithTheExactModeWhateverTheUmask) {
  Scratch dir;
  mode_t old = ::umask(077);
  ASSERT_TRUE(write_file_atomic(dir.path / "a.json", "{}", 0644).ok());
  ::umask(old);
  ASSERT_TRUE(write_file_atomic(dir.path / "secret.json", "token", 0600).ok());
  EXPECT_EQ(stat_of(dir.path / "a.json").st_mode & 07777, 0644u);
  EXPECT_EQ(stat_of(dir.path / "secret.json").st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(dir.path / "secret.json"), "token");
  EXPECT_EQ(dir.entries(), 2u) << "no temporary file is left behind";
}

TEST(WriteFileAtomic, ReplacesByRenameNeverWritingThroughTheOldFile) {
  Scratch dir;
  fs::path target = dir.path / "auth.json";
  std::ofstream(target) << "old content that is longer";
  ::chmod(target.c_str(), 0644);
  ino_t before = stat_of(target).st_ino;
  ASSERT_TRUE(write_file_atomic(target, "new", 0600).ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(stat_of(target).st_mode & 07777, 0600u) << "the secret file is user-only again";
  EXPECT_NE(stat_of(target).st_ino, before);

  // A symbolic link in the target's place is replaced, not followed.
  fs::path elsewhere = dir.path / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::remove(target);
  fs::create_symlink(elsewhere, target);
  ASSERT_TRUE(write_file_atomic(target, "secret", 0600).ok());
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_TRUE(S_ISREG(stat_of(target).st_mode));
}

TEST(WriteFileAtomic, FailureLeavesNothingHalfWritten) {
  Scratch dir;
  Status missing_parent = write_file_atomic(dir.path / "no" / "file", "x", 0600);
  ASSERT_FALSE(missing_parent.ok());
  EXPECT_EQ(missing_parent.error(), "No such file or directory");

  // The rename fails (a directory holds the name): the directory stays, no temporary.
  fs::create_directory(dir.path / "taken");
  std::ofstream(dir.path / "taken" / "inner") << "kept";
  EXPECT_FALSE(write_file_atomic(dir.path / "taken", "x", 0600).ok());
  EXPECT_EQ(read_file(dir.path / "taken" / "inner"), "kept");
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(TemporaryNamePid, ReadsOnlyTheExactForm) {
  const struct {
    std::string_view name;
    std::optional<pid_t> pid;
  } cases[] = {
      {"auth.json.tmp-4242-123456789", 4242},
      {"index.html.tmp-1-0", 1},
      {"a.tmp-9-8.tmp-77-1", 77},  // a temporary of a file whose own name looks like one
      {".tmp-4242-1", std::nullopt},  // no target name
      {"index.html.tmp", std::nullopt},
      {"index.html.tmp-4242", std::nullopt},
      {"index.html.tmp-4242-", std::nullopt},
      {"index.html.tmp--1", std::nullopt},
      {"index.html.tmp-0-1", std::nullopt},
      {"index.html.tmp-042-1", std::nullopt},
      {"index.html.tmp-42-1x", std::nullopt},
      {"index.html.tmp-4x2-1", std::nullopt},
      {"index.html.tmp-1234567890-1", std::nullopt},  // more digits than any pid
      {"index.html.tmp-42-12345678901", std::nullopt},
      {"index.html.temp-42-1", std::nullopt},
      {"report.tmp-2024-final", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_name_pid(c.name, ".tmp-"), c.pid) << c.name;
}

// A process of this program that ends at once; its pid is dead once it is reaped.
pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A running copy of this program, ended (and reaped) when the value goes away.
struct LiveWriter {
  LiveWriter() : pid(::fork()) {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~LiveWriter() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

TEST(RemoveStaleTemporaries, RemovesOnlyTemporariesThatNoRunningWriteOwns) {
  Scratch dir;
  LiveWriter writer;
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  const std::string live = std::to_string(writer.pid);
  auto make = [&](const std::string& name) {
    std::ofstream(dir.path / name) << "partial";
    return dir.path / name;
  };
  // Written an hour before now: before this process and the live writer started.
  auto backdate = [](const fs::path& path) {
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  };

  make("auth.json.tmp-" + dead + "-17");  // its writer is gone
  backdate(make("packs.json.tmp-" + self + "-5"));  // an earlier run that had this pid
  backdate(make("index.html.tmp-" + live + "-6"));  // from before the live process began
  const std::set<std::string> kept = {
      "session.json.tmp-" + self + "-3",   // this process's own write under way
      "opencode.json.tmp-" + live + "-4",  // another run's write under way
      "auth.json",
      "notes.tmp-" + dead,
      ".tmp-" + dead + "-1",
      "draft.tmp-" + dead + "-x",
      "link.tmp-" + dead + "-2",
      "folder.tmp-" + dead + "-3",
      "draft.html.tmp-" + dead + "-7",  // a name the program never writes here
  };
  for (const std::string& name : kept)
    if (name.starts_with("link")) fs::create_symlink("auth.json", dir.path / name);
    else if (name.starts_with("folder")) fs::create_directory(dir.path / name);
    else make(name);

  const auto targets = {std::string_view("auth.json"), std::string_view("packs.json"),
                        std::string_view("index.html"), std::string_view("session.json"),
                        std::string_view("opencode.json"), std::string_view("link"),
                        std::string_view("folder"), std::string_view("")};
  EXPECT_EQ(remove_stale_temporaries(dir.path, targets), 3u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path)) left.insert(entry.path().filename());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(remove_stale_temporaries(dir.path / "missing", targets), 0u);
}

}  // namespace
}  // namespace loomwise
