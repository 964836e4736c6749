/*
 * Gives the process a network namespace of its own, through a plain network unshare or, failing
 * that, a user namespace that maps the caller's ids. It then brings loopback up with ioctls on a
 * datagram socket and may add an alias address. Each failure returns a message instead of
 * throwing.
 */
#include "support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/unique_fd.h"

namespace loomwise::testing {
namespace {

// One write(2) of the whole text, as the kernel's namespace files want it.
bool write_proc_file(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::optional<std::string> enter_private_network(const char* extra_address) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // A non-root caller skips the plain unshare, which needs privileges, and goes straight to the
  // user-namespace route; root takes that route only if the plain unshare fails.
  if (uid != 0 || ::unshare(CLONE_NEWNET) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare: " + errno_text(errno);
    // Mapped to root in the namespace, so that files are still created as this user.
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user into the namespace";
  }
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  if (::ioctl(s.get(), SIOCGIFFLAGS, &lo) != 0) return "SIOCGIFFLAGS: " + errno_text(errno);
  // Read, modify, write: the flags lo already has are kept and only IFF_UP is added.
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(s.get(), SIOCSIFFLAGS, &lo) != 0) return "SIOCSIFFLAGS: " + errno_text(errno);
  if (!extra_address) return std::nullopt;
  ifreq alias{};
  // The label "lo:lan" puts the address on loopback as an alias beside 127.0.0.1.
  std::snprintf(alias.ifr_name, sizeof alias.ifr_name, "lo:lan");
  auto* addr = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  addr->sin_family = AF_INET;
  if (::inet_pton(AF_INET, extra_address, &addr->sin_addr) != 1) return std::string("not an address: ") + extra_address;
  if (::ioctl(s.get(), SIOCSIFADDR, &alias) != 0) return "SIOCSIFADDR: " + errno_text(errno);
  return std::nullopt;
}

}  // namespace loomwise::testing
