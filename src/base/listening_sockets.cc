#include "base/listening_sockets.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"

namespace loomwise {

namespace {

constexpr const char* TCP_LISTEN = "0A";  // the state column of a listening socket

// Each line after the heading: "sl local_address rem_address st ... uid timeout inode".
// The local address ends in ":" and the port in four hex digits.
void add_listening(const char* table, int port, std::set<unsigned long>& found) {
  std::istringstream lines(read_file(table).value_or(""));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    for (std::string f; field.size() < 10 && fields >> f;) field.push_back(f);
    if (field.size() < 10 || field[3] != TCP_LISTEN) continue;
    size_t colon = field[1].rfind(':');
    if (colon == std::string::npos || std::strtol(field[1].c_str() + colon + 1, nullptr, 16) != port) continue;
    unsigned long inode = std::strtoul(field[9].c_str(), nullptr, 10);
    if (inode != 0) found.insert(inode);
  }
}

}  // namespace

std::set<unsigned long> listening_sockets(int port) {
  std::set<unsigned long> found;
  add_listening("/proc/net/tcp", port, found);
  add_listening("/proc/net/tcp6", port, found);
  return found;
}

std::set<unsigned long> sockets_of(pid_t pid) {
  std::set<unsigned long> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return found;
  while (dirent* e = ::readdir(fds)) {
    char target[64];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string_view link(target, static_cast<size_t>(n));
    if (link.starts_with("socket:[") && link.ends_with("]"))
      found.insert(std::strtoul(target + 8, nullptr, 10));
  }
  ::closedir(fds);
  return found;
}

}  // namespace loomwise
