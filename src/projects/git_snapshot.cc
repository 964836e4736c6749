#include "projects/git_snapshot.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <system_error>

#include "base/session.h"
#include "base/settings.h"

namespace loomwise {

namespace {

// The first `limit` characters (code points) of a UTF-8 text, never splitting one; a
// byte that is not part of a valid sequence counts as one character.
std::string_view first_characters(std::string_view text, size_t limit, bool* blank) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  *blank = true;
  for (size_t count = 0; count < limit && i < length; ++count) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) *blank = false;
  }
  return text.substr(0, static_cast<size_t>(i));
}

}  // namespace

std::string git_author_email() { return env_or_default("LOOMWISE_GIT_EMAIL", GIT_AUTHOR_EMAIL); }

std::vector<std::string> git_identity_args() {
  return {"-c", "user.email=" + git_author_email(), "-c", "user.name=Loomwise"};
}

Result<Output> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  Command command{.program = "git", .args = args, .cwd = dir, .env = env};
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  return run_command(command);
}

void git_snapshot(const std::filesystem::path& dir, std::string_view message) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir / ".git", ec)) (void)run_git(dir, {"init", "-q"});
  (void)run_git(dir, {"add", "-A"});
  bool blank = true;
  std::string text(first_characters(message, 72, &blank));
  if (blank) text = "snapshot";
  std::vector<std::string> args = git_identity_args();
  args.insert(args.end(), {"commit", "-q", "-m", text});
  (void)run_git(dir, args);
}

}  // namespace loomwise
