// The control server serving a folder as its shell bundle, for bench/serve_vs_nginx:
// bench_file_server FOLDER prints the port it listens on (127.0.0.1) and serves until
// it is stopped.
#include <unistd.h>

#include <cstdio>

#include "server/control_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_file_server FOLDER\n");
    return 2;
  }
  loomwise::SHELL_DIR.set(argv[1]);
  loomwise::Result<int> port = loomwise::start_listening(argv[1], 0);
  if (!port) {
    std::fprintf(stderr, "[loomwise] %s\n", port.error().c_str());
    return 1;
  }
  std::printf("%d\n", *port);
  std::fflush(stdout);
  for (;;) ::pause();
}
