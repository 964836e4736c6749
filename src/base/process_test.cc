#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace loomwise {
namespace {

TEST(Process, RunsWithInputAndCapturesBothStreams) {
  Command cmd{.program = "sh", .args = {"-c", "cat; echo err >&2; exit 3"}};
  cmd.in = cmd.out = cmd.err = Stdio::Pipe;
  Result<Output> out = run_command(cmd, "hello");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "hello");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->status, 3);
}

TEST(Process, MissingProgramIsAnErrorValue) {
  Result<Child> child = spawn(Command{.program = "no-such-program-lw"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory");
}

// A reader that goes away in the middle of a large write cuts the write short; the
// kernel raises SIGPIPE even for that partial write, which must not end the program.
TEST(Process, WriteToAReaderThatLeavesMidWriteFailsQuietly) {
  for (int round = 0; round < 5; ++round) {
    Command cmd{.program = "head", .args = {"-c", "10"}};
    cmd.in = Stdio::Pipe;
    cmd.out = Stdio::Null;
    Result<Child> child = spawn(cmd);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_FALSE(write_all(child->stdin_fd(), std::string(4 << 20, 'x')));
    child->close_stdin();
    child->wait();
  }
}

// True once `pid` has ended: no longer listed, or a zombie nobody has reaped yet.
bool process_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0;
}

TEST(Process, KillGroupEndsWhatTheChildStarted) {
  Command cmd{.program = "sh", .args = {"-c", "sleep 30 & echo $!; wait"}};
  cmd.out = Stdio::Pipe;
  cmd.own_process_group = true;
  Result<Child> child = spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(child->kill_group(), 128 + 9);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_ended(line) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_ended(line)) << "grandchild " << line << " survived";
}

}  // namespace
}  // namespace loomwise
