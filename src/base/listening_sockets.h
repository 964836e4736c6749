// Which process serves a TCP port on 127.0.0.1: the sockets that listen there, as the
// system lists them, and the sockets that a process holds open. A program that
// waits for its own child to serve a port uses them to tell that child's answer from
// the answer of another program that holds the port.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace loomwise {

// The inodes of the listening TCP sockets that a connection to 127.0.0.1:`port` reaches
// in this program's network namespace (/proc/net/tcp and tcp6): those bound to
// 127.0.0.1 itself (IPv4, else IPv6's ::ffff:127.0.0.1) when there are any, as the
// system prefers them, else those bound to every address (0.0.0.0, else ::). A socket
// on another address ([::1], 127.0.0.2) is never among them. Empty when nothing there
// takes such a connection or the lists cannot be read.
std::set<unsigned long> loopback_listeners(int port);

// The inodes of the sockets that the process holds open (/proc/<pid>/fd); empty when
// it has ended or its descriptors cannot be read.
std::set<unsigned long> sockets_of(pid_t pid);

// Who takes a connection to 127.0.0.1:`port`: nobody, the child `pid` when it or what it
// started (found as process_descendants finds it, by `mark` too) holds every socket
// that listens there, or another program.
enum class PortHolder { Nobody, Child, Other };
PortHolder port_holder(pid_t pid, const std::string& mark, int port);

}  // namespace loomwise
