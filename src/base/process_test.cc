#include "base/process.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace loomwise
