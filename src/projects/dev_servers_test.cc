/*
 * Tests the dev-server helpers: the address test on single lines, package-manager choice from lock
 * files, script lookup in "package.json", and the two output readers fed through real pipes. Each
 * table runs in a loop that streams the case's text on failure, so a failing row names itself. The
 * reader tests run the reader on its own thread, write into the pipe, close the write end and
 * join, so a case finishes only after the reader has seen the end of its input.
 */
#include "projects/dev_servers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(FindDevServerUrl, LinesAndTheirAddresses) {
  const struct {
    std::string_view line;
    std::optional<std::string> url;
  } cases[] = {
      {"  Local:   http://0.0.0.0:3000", "http://localhost:3000/"},
      {"  ➜  Local:   http://localhost:5173/", "http://localhost:5173/"},
      {"serving http://127.0.0.1:8080/app", "http://127.0.0.1:8080/"},
      {"http://[::1]:5173/", "http://[::1]:5173/"},
      {"ready on http://localhost:4000\t\xC2\xA0/", "http://localhost:4000/"},  // tab, no-break space
      {"http://localhost/", std::nullopt},                     // no port
      {"http://localhost:5173 ready in 300 ms", std::nullopt},  // words after the port
      {"https://localhost:5173/", std::nullopt},
      {"http://localhost:abc/ then http://localhost:5173/", std::nullopt},  // only the first counts
      {"http://localhost:/", std::nullopt},                    // empty port
      {"http://localhost:5173", "http://localhost:5173/"},     // to the end of the line
      {"http://0.0.0.0:0.0.0.0:1/", "http://localhost:localhost:1/"},
      {"no address here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_dev_server_url(c.line), c.url) << c.line;
}

// Holds a fresh directory from mkdtemp under the system temporary directory and removes it, with
// everything in it, when the object goes away.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "lw-dev-XXXXXX").string();
    // mkdtemp rewrites the "XXXXXX" inside the buffer it is given, so the template must be a
    // writable string rather than a literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() { fs::remove_all(path_); }
  void write(const fs::path& name, std::string_view text) {
    // Creating the parent directories first lets a case name a file inside folders that do not
    // exist yet.
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DetectPackageManager, FirstLockFileDecides) {
  const struct {
    std::vector<std::string> entries;
    std::string manager;
  } cases[] = {
      {{}, "npm"},
      {{"package-lock.json"}, "npm"},
      {{"yarn.lock"}, "yarn"},
      {{"bun.lockb", "yarn.lock"}, "bun"},
      {{"pnpm-lock.yaml", "yarn.lock"}, "pnpm"},
      {{"pnpm-lock.yaml/"}, "pnpm"},  // a directory of that name counts too
  };
  for (const auto& c : cases) {
    // Each row gets a new directory, so entries made for one row never affect the next.
    TempTree dir;
    for (const std::string& e : c.entries) {
      // A trailing "/" marks an entry to be made as a directory; create_directories makes
      // "pnpm-lock.yaml" itself as a folder.
      if (e.back() == '/') fs::create_directories(dir.path() / e);
      else dir.write(e, "");
    }
    EXPECT_EQ(detect_package_manager(dir.path()), c.manager) << ::testing::PrintToString(c.entries);
  }
}

TEST(HasPackageScript, AnyMemberOfAScriptsObject) {
  const struct {
    std::optional<std::string> package;
    bool dev;
  } cases[] = {
      {R"({"scripts":{"dev":"vite"}})", true},
      {R"({"scripts":{"dev":null}})", true},
      {R"({"scripts":{"dev":3}})", true},
      {R"({"scripts":{"build":"vite build"}})", false},
      {R"({"scripts":["dev"]})", false},
      {R"({"scripts":"dev"})", false},
      {R"({"dev":"vite"})", false},
      {R"([{"scripts":{"dev":"vite"}}])", false},
      {R"({"scripts":{"dev":"vite"}} trailing)", false},
      {"{\"scripts\":{\"dev\":\"\xFF\"}}", false},  // not UTF-8
      {"", false},
      {std::nullopt, false},  // no package.json
  };
  for (const auto& c : cases) {
    TempTree dir;
    // No optional value means no "package.json" is written at all, which differs from "", where an
    // empty file is written.
    if (c.package) dir.write("package.json", *c.package);
    EXPECT_EQ(has_package_script(dir.path(), "dev"), c.dev) << c.package.value_or("(none)");
  }
}

// Feeds `chunks` to read_dev_server_output through a pipe; the URL it sent, if any.
std::optional<std::string> read_output(const std::vector<std::string>& chunks) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may close its end before the last write
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  // The sender is moved into the reader's thread, so the channel closes as soon as
  // read_dev_server_output returns.
  auto [sender, receiver] = make_url_channel();
  std::thread reader(read_dev_server_output, UniqueFd(ends[0]), std::move(sender));
  for (const std::string& chunk : chunks) {
    // With SIGPIPE ignored, a write after the reader has closed its end fails with an error
    // instead of killing the test.
    if (::write(ends[1], chunk.data(), chunk.size()) < 0) break;  // the reader has gone
  }
  ::close(ends[1]);
  reader.join();
  // After the join the URL has been sent or the channel is closed, so a zero wait is enough.
  return receiver.wait_for(milliseconds(0));
}

TEST(ReadDevServerOutput, SendsTheFirstAddressOfAnyLine) {
  // At 20000 bytes this is far past the line limit, so such a line is dropped unsearched.
  const std::string long_line(20000, 'x');
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> url;
  } cases[] = {
      {"crlf lines", {"> dev\r\n", "Local: http://localhost:5173/\r\n"}, "http://localhost:5173/"},
      {"a line split across writes", {"Local: http://local", "host:5173", "\nmore\n"},
       "http://localhost:5173/"},
      {"the first of two", {"http://a:1/\nhttp://b:2/\n"}, "http://a:1/"},
      {"a failing line first", {"http://a/\nhttp://b:2/\n"}, "http://b:2/"},
      {"last line without a line feed", {"starting\nhttp://localhost:3000"},
       "http://localhost:3000/"},
      {"after a line longer than the buffer", {long_line + "\n", "http://x:9/\n"}, "http://x:9/"},
      {"an address at the end of an overlong line is not taken",
       {long_line, long_line + "http://x:1/\n", "http://y:2/\n"}, "http://y:2/"},
      {"an address line of some KiB is still read",
       {std::string(3000, ' '), "http://x:3/\n"}, "http://x:3/"},
      {"a line that is not UTF-8 is passed over", {"bad \xC3\x28\n", "http://localhost:5173/\n"},
       "http://localhost:5173/"},
      {"an address in a line that is not UTF-8 is not taken",
       {"caf\xE9 http://localhost:1/\n", "http://localhost:2/\n"}, "http://localhost:2/"},
      {"no address", {"compiled\n", "watching\n"}, std::nullopt},
      {"no output", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_output(c.chunks), c.url) << c.name;
}

TEST(ReadDevServerOutput, ReaderEndingClosesTheChannelAtOnce) {
  // A receiver waiting far longer than the test must see the reader's end.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  auto [sender, receiver] = make_url_channel();
  std::thread reader(read_dev_server_output, UniqueFd(ends[0]), std::move(sender));
  ::close(ends[1]);
  // A wait of one minute that returns at once proves the reader's end closes the channel, rather
  // than the wait running out.
  EXPECT_EQ(receiver.wait_for(milliseconds(60'000)), std::nullopt);
  reader.join();
}

TEST(DrainDevServerErrors, ReadsToTheEndAndClosesThePipe) {
  ::signal(SIGPIPE, SIG_IGN);  // a drain that closed early shows as a failed write
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread drain(drain_dev_server_errors, UniqueFd(ends[0]));
  // More than a pipe holds, after a line that is not UTF-8.
  std::string noise = "warning: caf\xE9.png\n" + std::string(100000, 'e');
  noise += "\nhttp://localhost:1/\n";
  // The text is larger than the pipe can buffer, so this write completes only if the drain keeps
  // reading past the non-UTF-8 line up to the end.
  EXPECT_EQ(::write(ends[1], noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
  ::close(ends[1]);
  drain.join();
}

}  // namespace
}  // namespace loomwise
