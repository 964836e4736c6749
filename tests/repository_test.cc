// git_snapshot with the real git in temporary directories.
#include "projects/repository.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using testing::TempDir;
using testing::write_text;

// Returns git's raw standard output, trailing line break included, or a text beginning "<git
// failed: " with the error, so a failed call shows its reason in the expectation that compares it.
std::string git_out(const std::filesystem::path& dir, std::vector<std::string> args) {
  Result<Output> out = run_git(dir, args);
  return out.ok() ? out->out : "<git failed: " + out.error() + ">";
}

int commit_count(const std::filesystem::path& dir) {
  std::string n = git_out(dir, {"rev-list", "--count", "HEAD"});
  // Anything that is empty, is the failure marker or does not start with a digit counts as zero
  // commits, as in a directory without HEAD; std::stoi stops at the line break, so "2\n" gives 2.
  return n.empty() || n[0] == '<' || !std::isdigit(static_cast<unsigned char>(n[0])) ? 0
                                                                                      : std::stoi(n);
}

std::string last_message(const std::filesystem::path& dir) {
  // %B: the raw message; git adds the final line break.
  std::string m = git_out(dir, {"log", "-1", "--format=%B"});
  while (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

class GitSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolate_environment();
    // No user configuration: the identity options alone must make commits possible.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  // The fixture is built anew for each test, so each test gets its own directory and no repository
  // carries over from one test to the next.
  TempDir dir_{"lw-git"};
};

TEST_F(GitSnapshot, FirstSnapshotCreatesTheRepositoryAndUnchangedMakesNoCommit) {
  write_text(dir_ / "index.html", "<h1>hi</h1>");
  // The first snapshot must create .git itself and commit with the fixed author name and the
  // address from git_author_email.
  git_snapshot(dir_.path(), "first page");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / ".git"));
  EXPECT_EQ(commit_count(dir_.path()), 1);
  EXPECT_EQ(last_message(dir_.path()), "first page");
  EXPECT_EQ(git_out(dir_.path(), {"log", "-1", "--format=%an <%ae>"}),
            "Loomwise <" + git_author_email() + ">\n");

  // The tree is unchanged here, so the count must stay at 1: no empty commit is made.
  git_snapshot(dir_.path(), "nothing changed");
  EXPECT_EQ(commit_count(dir_.path()), 1);

  write_text(dir_ / "sub" / "style.css", "h1{}");
  std::filesystem::remove(dir_ / "index.html");
  // A file added in a new subdirectory and a file deleted: only sub/style.css may remain listed,
  // which shows that the deletion was staged as well.
  git_snapshot(dir_.path(), "second");
  EXPECT_EQ(commit_count(dir_.path()), 2);
  EXPECT_EQ(git_out(dir_.path(), {"ls-files"}), "sub/style.css\n") << "removals are committed too";
}

TEST_F(GitSnapshot, MessageIsTheFirst72Characters) {
  std::string greek;
  // 80 λ take 160 bytes; the expected 72 λ take 144 bytes, so the cut must count characters, not
  // bytes.
  for (int i = 0; i < 80; ++i) greek += "λ";  // two bytes each
  std::string first72_greek;
  for (int i = 0; i < 72; ++i) first72_greek += "λ";
  // A message of 100 'a' keeps 72 of them. A blank or empty message, or one whose first 72
  // characters are all blanks, commits as "snapshot". Leading spaces in front of text are kept.
  struct Case {
    std::string message;
    std::string committed;
  } cases[] = {
      {std::string(100, 'a'), std::string(72, 'a')},
      {"   \t ", "snapshot"},
      {"", "snapshot"},
      {"  two leading spaces", "  two leading spaces"},
      {greek, first72_greek},
      {std::string(72, ' ') + "text after 72 blanks", "snapshot"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new content for each case guarantees a change, so every snapshot commits; otherwise
    // last_message would show the message of the case before.
    write_text(dir_ / "f.txt", std::to_string(++n));
    git_snapshot(dir_.path(), c.message);
    EXPECT_EQ(last_message(dir_.path()), c.committed) << c.message;
  }
}

TEST_F(GitSnapshot, InheritedRepositoryVariablesNeverRedirectTheCommit) {
  // A program started from a git hook or an editor's terminal inherits these; each
  // would send the commit, or the staged files, to the other repository.
  TempDir other("lw-git-other");
  write_text(other / "theirs.txt", "theirs");
  git_snapshot(other.path(), "theirs");
  const std::string other_head = git_out(other.path(), {"rev-parse", "HEAD"});
  const std::pair<const char*, std::string> inherited[] = {
      {"GIT_DIR", (other / ".git").string()},
      {"GIT_WORK_TREE", other.path().string()},
      {"GIT_INDEX_FILE", (other / ".git" / "index").string()},
      {"GIT_OBJECT_DIRECTORY", (other / ".git" / "objects").string()},
  };
  for (const auto& [name, value] : inherited) ::setenv(name, value.c_str(), 1);
  write_text(dir_ / "index.html", "mine");
  // A trailing separator names the same project.
  git_snapshot(dir_.path() / "", "mine");
  // The variables are removed before the checks so that git_out below works on the repository it
  // names.
  for (const auto& [name, value] : inherited) ::unsetenv(name);

  EXPECT_EQ(last_message(dir_.path()), "mine");
  EXPECT_EQ(git_out(dir_.path(), {"ls-files"}), "index.html\n");
  EXPECT_EQ(git_out(other.path(), {"rev-parse", "HEAD"}), other_head);
  EXPECT_EQ(git_out(other.path(), {"ls-files"}), "theirs.txt\n");
}

TEST_F(GitSnapshot, WithoutGitNothingHappens) {
  write_text(dir_ / "index.html", "x");
  TempDir empty("lw-no-git");
  {
    // PATH names only an empty directory, so git cannot be found; the value is restored when the
    // block ends.
    testing::ScopedEnv path("PATH", empty.path().string());
    git_snapshot(dir_.path(), "no git");
    // The project directory does not exist here, and the call must not create it.
    git_snapshot(dir_ / "missing", "no directory");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".git"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// A step that prints more than the bound is stopped, with words that name it and the
// bound; the bound holds for each step, so a step that prints little still runs.
TEST_F(GitSnapshot, AStepThatPrintsPastItsBoundIsStopped) {
  const std::string big(1 << 20, 'x');
  write_text(dir_ / "big.txt", big);
  // A 1 MiB file, committed while the default bound applies.
  ASSERT_TRUE(commit_everything(dir_.path(), "big").ok());
  // 64 KiB is the 65536 bytes named in the expected error text.
  override_git_output_limit(64 * 1024);
  Result<Output> shown = run_git(dir_.path(), {"cat-file", "-p", "HEAD:big.txt"});
  // rev-parse prints one short line under the same bound and must still succeed.
  Result<Output> named = run_git(dir_.path(), {"rev-parse", "HEAD"});
  // The bound is reset before any ASSERT can return early, so later runs keep the default.
  override_git_output_limit(std::nullopt);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "git cat-file printed more than 65536 bytes and was stopped.");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->status, 0);
  // With the bound back at its default, the whole 1 MiB comes through.
  Result<Output> whole = run_git(dir_.path(), {"cat-file", "-p", "HEAD:big.txt"});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->out.size(), big.size());
}

// LOOMWISE_GIT_EMAIL is removed first so that the default address applies, then set to show that
// it replaces the address alone. It is removed again at the end so that other tests get the
// default.
TEST(GitIdentity, OptionsComeBeforeTheSubcommandInOrder) {
  ::unsetenv("LOOMWISE_GIT_EMAIL");
  EXPECT_EQ(git_identity_args(), (std::vector<std::string>{"-c", "user.email=" + git_author_email(),
                                                           "-c", "user.name=Loomwise"}));
  ::setenv("LOOMWISE_GIT_EMAIL", "me@example.test", 1);
  EXPECT_EQ(git_identity_args()[1], "user.email=me@example.test");
  ::unsetenv("LOOMWISE_GIT_EMAIL");
}

}  // namespace
}  // namespace loomwise
