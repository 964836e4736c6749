// A fake outside service: a python 3 script from tests/fakes/ run as a child process.
//
// The script listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" as its
// first line on standard output; the constructor waits for that line (at most a few
// seconds) and the destructor kills the script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace loomwise::testing {

class PythonFake {
 public:
  // `script` is a file name in tests/fakes/; `args` follow it. Throws when the script
  // does not report its port.
  explicit PythonFake(std::string_view script, std::vector<std::string> args = {});
  PythonFake(const PythonFake&) = delete;
  PythonFake& operator=(const PythonFake&) = delete;
  ~PythonFake();

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // Ends the script at once (SIGKILL, as a crash would end it) and reaps it; its port
  // closes with it. The destructor then has nothing left to do.
  void kill() { child_.kill(); }
  // "http://127.0.0.1:<port>"
  std::string base() const;

 private:
  Child child_;
  int port_ = 0;
};

}  // namespace loomwise::testing
