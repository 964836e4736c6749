/*
 * Tests ReaderWatch with two real pipes. One pipe stands for the model's output; the other is the
 * job's event stream, whose read end is closed to make the watch see its reader gone. The file
 * also checks how the stall limit setting is read from the environment.
 */
#include "making/reader_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace loomwise {
namespace {

using std::chrono::milliseconds;

// Owns both ends through UniqueFd, so a test closes an end with reset(). The constructor uses
// EXPECT because ASSERT cannot return from a constructor.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }
  UniqueFd read_end, write_end;
};

TEST(ReaderWatch, GivesUpOnASilentModelOnlyOnceNobodyReads) {
  Pipe model, events;
  // The watch gets the events' write end, which reports POLLERR or POLLHUP once the read end is
  // closed.
  ReaderWatch watch(events.write_end.get(), milliseconds(50));

  // Output of the model is always taken, whoever reads the events.
  ASSERT_EQ(::write(model.write_end.get(), "x", 1), 1);
  EXPECT_TRUE(watch.wait_readable(model.read_end.get()));
  char byte;
  ASSERT_EQ(::read(model.read_end.get(), &byte, 1), 1);

  // The reader leaves; the silent model is given up after the limit, for good.
  events.read_end.reset();
  // With the reader gone and the model silent, this returns false only after the 50 ms limit runs
  // out, counted from the moment the watch notices the reader left.
  EXPECT_FALSE(watch.wait_readable(model.read_end.get()));
  EXPECT_TRUE(watch.gave_up());
  ASSERT_EQ(::write(model.write_end.get(), "y", 1), 1);
  // Giving up is permanent: even with a byte now waiting on the model pipe, the call returns
  // false.
  EXPECT_FALSE(watch.wait_readable(model.read_end.get()));
}

TEST(ReaderWatch, EndOfTheModelOutputIsReadable) {
  Pipe model, events;
  // The reader is gone before the watch starts, so the 10 s limit already applies.
  events.read_end.reset();
  ReaderWatch watch(events.write_end.get(), milliseconds(10'000));
  model.write_end.reset();
  // End of file makes the model pipe readable at once, so this returns true long before the limit.
  EXPECT_TRUE(watch.wait_readable(model.read_end.get()));
  EXPECT_FALSE(watch.gave_up());
}

TEST(ReaderWatch, LimitSetting) {
  // "0" is a valid limit of zero. "-1", "2s" and "nan" are rejected and fall back to 120 s, as do
  // unset and empty values.
  const struct {
    const char* value;
    milliseconds limit;
  } cases[] = {{nullptr, milliseconds(120'000)}, {"", milliseconds(120'000)},
               {"0.25", milliseconds(250)},      {"3", milliseconds(3000)},
               {"0", milliseconds(0)},           {"-1", milliseconds(120'000)},
               {"2s", milliseconds(120'000)},    {"nan", milliseconds(120'000)}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("LOOMWISE_MAKE_STALL_SECONDS", c.value, 1);
    else ::unsetenv("LOOMWISE_MAKE_STALL_SECONDS");
    EXPECT_EQ(unattended_stall_limit(), c.limit) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("LOOMWISE_MAKE_STALL_SECONDS");
}

}  // namespace
}  // namespace loomwise
