#include "base/listening_sockets.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/proc.h"
#include "base/process_tree.h"
#include "base/text.h"

namespace loomwise {

namespace {

constexpr const char* TCP_LISTEN = "0A";  // the state column of a listening socket

// How a listening socket's local address takes a connection to 127.0.0.1, best first:
// the system hands the connection to the listeners of the best rank that has any.
enum Rank { EXACT_V4, EXACT_MAPPED_V6, ANY_V4, ANY_V6, RANKS, NOT_LOOPBACK = RANKS };

// The local address as /proc/net/tcp and tcp6 print it: 32-bit words in hex, each in
// the machine's byte order (127.0.0.1 is "0100007F" on this platform).
Rank rank_of(std::string_view address, bool v6) {
  auto same = [&](std::string_view want) { return equals_ignore_ascii_case(address, want); };
  if (!v6) return same("0100007F") ? EXACT_V4 : same("00000000") ? ANY_V4 : NOT_LOOPBACK;
  if (same("0000000000000000FFFF00000100007F")) return EXACT_MAPPED_V6;
  return same("00000000000000000000000000000000") ? ANY_V6 : NOT_LOOPBACK;
}

// Each line after the heading: "sl local_address rem_address st ... uid timeout inode".
// The local address ends in ":" and the port in four hex digits.
void add_listening(const char* table, bool v6, int port, std::set<unsigned long> (&found)[RANKS]) {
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
    Rank rank = rank_of(std::string_view(field[1]).substr(0, colon), v6);
    unsigned long inode = std::strtoul(field[9].c_str(), nullptr, 10);
    if (rank != NOT_LOOPBACK && inode != 0) found[rank].insert(inode);
  }
}

}  // namespace

std::set<unsigned long> loopback_listeners(int port) {
  std::set<unsigned long> found[RANKS];
  add_listening("/proc/net/tcp", false, port, found);
  add_listening("/proc/net/tcp6", true, port, found);
  for (std::set<unsigned long>& rank : found)
    if (!rank.empty()) return std::move(rank);
  return {};
}

std::set<unsigned long> sockets_of(pid_t pid) {
  std::set<unsigned long> found;
  for (const std::filesystem::path& fd : open_descriptors(pid)) {
    char target[64];
    ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string_view link(target, static_cast<size_t>(n));
    if (link.starts_with("socket:[") && link.ends_with("]"))
      found.insert(std::strtoul(target + 8, nullptr, 10));
  }
  return found;
}

PortHolder port_holder(pid_t pid, const std::string& mark, int port) {
  std::set<unsigned long> listening = loopback_listeners(port);
  if (listening.empty()) return PortHolder::Nobody;
  std::vector<pid_t> tree{pid};
  for (const ProcessId& id : process_descendants(pid, mark)) tree.push_back(id.pid);
  for (pid_t member : tree) {
    for (unsigned long inode : sockets_of(member)) listening.erase(inode);
    if (listening.empty()) return PortHolder::Child;
  }
  return PortHolder::Other;
}

}  // namespace loomwise
