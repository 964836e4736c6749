#include "base/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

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

}  // namespace
}  // namespace loomwise
