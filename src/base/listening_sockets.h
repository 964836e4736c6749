// Which process serves a TCP port on this machine: the sockets that listen on it, as
// the system lists them, and the sockets that a process holds open. A program that
// waits for its own child to serve a port uses them to tell that child's answer from
// the answer of another program that holds the port.
#pragma once

#include <sys/types.h>

#include <set>

namespace loomwise {

// The inodes of the TCP sockets that listen on `port` at any local address, IPv4 and
// IPv6, in this program's network namespace (/proc/net/tcp and tcp6). Empty when
// nothing listens there or the lists cannot be read.
std::set<unsigned long> listening_sockets(int port);

// The inodes of the sockets that the process holds open (/proc/<pid>/fd); empty when
// it has ended or its descriptors cannot be read.
std::set<unsigned long> sockets_of(pid_t pid);

}  // namespace loomwise
