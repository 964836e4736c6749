/*
 * Starts a fake script under python3 with a piped stdout, then reads that pipe one byte at a time
 * until a newline arrives or 20 seconds pass. A first line that does not start with "PORT " kills
 * the child and throws.
 */
#include "support/python_fake.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace loomwise::testing {

PythonFake::PythonFake(std::string_view script, std::vector<std::string> args) {
  Command command{.program = "python3"};
  command.args.push_back(std::string(LOOMWISE_SOURCE_DIR) + "/tests/fakes/" + std::string(script));
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.out = Stdio::Pipe;
  Result<Child> started = spawn(command);
  if (!started) throw std::runtime_error("python3: " + started.error());
  child_ = std::move(started.value());

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reading single bytes never consumes past the first line, so the rest of the script's output
  // stays in the pipe.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{child_.stdout_fd(), POLLIN, 0};
    // A timeout, a poll error or end of file ends the loop with a partial line, which the check
    // below rejects.
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(child_.stdout_fd(), &c, 1) != 1) break;
    line += c;
  }
  if (line.rfind("PORT ", 0) != 0) {
    child_.kill();
    throw std::runtime_error("fake " + std::string(script) + " did not report its port");
  }
  port_ = std::stoi(line.substr(5));
}

PythonFake::~PythonFake() { child_.kill(); }

std::string PythonFake::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace loomwise::testing
