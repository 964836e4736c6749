/*
 * Tests sandboxed_command, which returns a Command for the given program with no arguments and no
 * working directory. It sets four variables whose paths all point into the sandbox folder of the
 * data directory. The call prepares a cache directory and empty npmrc and gitconfig files there,
 * leaves existing entries as they are, and still returns the full command when the directory
 * cannot be made. The last test runs env to see that a child gets these variables on top of what
 * it inherits.
 */
#include "engine/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/files.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// The variables go into a map, so the comparison ignores their order; for a repeated key the last
// value wins.
std::map<std::string, std::string> env_of(const Command& command) {
  std::map<std::string, std::string> env;
  for (const auto& [key, value] : command.env) env[key] = value;
  return env;
}

class SandboxedCommand : public ::testing::Test {
 protected:
  void SetUp() override { testing::isolate_environment(); }
};

// The npm cache sits inside XDG_CACHE_HOME, so one cache directory serves both.
std::map<std::string, std::string> expected_env(const fs::path& data) {
  return {{"npm_config_userconfig", (data / "sandbox" / "npmrc").string()},
          {"npm_config_cache", (data / "sandbox" / "cache" / "npm").string()},
          {"XDG_CACHE_HOME", (data / "sandbox" / "cache").string()},
          {"GIT_CONFIG_GLOBAL", (data / "sandbox" / "gitconfig").string()}};
}

TEST_F(SandboxedCommand, FreshDataDirectoryGetsCacheAndEmptyFiles) {
  TempDir data;
  Command command = sandboxed_command("npm", data.path());
  EXPECT_EQ(command.program, "npm");
  EXPECT_TRUE(command.args.empty());
  EXPECT_FALSE(command.cwd);
  EXPECT_EQ(env_of(command), expected_env(data.path()));

  const fs::path sandbox = data / "sandbox";
  EXPECT_TRUE(fs::is_directory(sandbox / "cache"));
  EXPECT_FALSE(fs::exists(sandbox / "cache" / "npm"));  // left to npm
  for (const char* name : {"npmrc", "gitconfig"}) {
    EXPECT_TRUE(fs::is_regular_file(sandbox / name)) << name;
    // Both files must exist and be empty.
    EXPECT_EQ(fs::file_size(sandbox / name), 0u) << name;
  }
}

TEST_F(SandboxedCommand, ExistingEntriesAreNeverRewritten) {
  TempDir data;
  const fs::path sandbox = data / "sandbox";
  // A file with content and a directory where a file is expected: neither may be replaced, even
  // after two calls, and GIT_CONFIG_GLOBAL still names the path.
  write_text(sandbox / "npmrc", "registry=http://127.0.0.1:1/\n");
  fs::create_directories(sandbox / "gitconfig" / "inner");

  for (int i = 0; i < 2; ++i) {
    Command command = sandboxed_command("git", data.path());
    EXPECT_EQ(env_of(command)["GIT_CONFIG_GLOBAL"], (sandbox / "gitconfig").string());
  }
  EXPECT_EQ(read_file(sandbox / "npmrc").value_or(""), "registry=http://127.0.0.1:1/\n");
  EXPECT_TRUE(fs::is_directory(sandbox / "gitconfig" / "inner"));
}

TEST_F(SandboxedCommand, UnwritableDataDirectoryStillGivesTheCommand) {
  TempDir root;
  write_text(root / "plain-file", "x");
  // A data directory below a regular file can never be created.
  const fs::path data = root / "plain-file" / "data";
  Command command = sandboxed_command("/opt/engine/bin", data);
  EXPECT_EQ(command.program, "/opt/engine/bin");
  // Even with no directory possible, the variables still name the paths below it.
  EXPECT_EQ(env_of(command), expected_env(data));
}

TEST_F(SandboxedCommand, ChildSeesSandboxOnTopOfItsInheritedEnvironment) {
  TempDir data;
  Command command = sandboxed_command("env", data.path());
  // Standard output is piped so that env's listing can be parsed.
  command.out = Stdio::Pipe;
  Result<Output> run = run_command(command);
  ASSERT_TRUE(run.ok()) << run.error();
  std::map<std::string, std::string> seen;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    // Each line is split at its first '=', so values that hold '=' stay whole; lines without '='
    // are skipped.
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const auto& [key, value] : expected_env(data.path())) EXPECT_EQ(seen[key], value) << key;
  // HOME passes through unchanged, so the sandbox adds to the inherited environment rather than
  // replacing it.
  EXPECT_EQ(seen["HOME"], std::getenv("HOME"));
}

}  // namespace
}  // namespace loomwise
