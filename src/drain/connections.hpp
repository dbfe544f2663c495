#pragma once
// What a process still relays, read from /proc: its TCP sockets other than
// listening ones (players, their backends, clients still being read), as
// the kernel lists them for the process's own network namespace.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quelvane {

// The TCP connections that process `pid` holds open, listening sockets
// left out. A process that has gone holds none. Fails with a text naming the
// file when /proc cannot be read (another user's process, no /proc).
std::expected<size_t, std::string> openConnections(pid_t pid, const std::string& proc = "/proc");

// The processes whose command name (/proc/PID/comm) is `name`, in
// increasing order.
std::vector<pid_t> processesNamed(std::string_view name, const std::string& proc = "/proc");

// From the text of /proc/PID/net/tcp or tcp6: the socket inodes of the
// entries that are not listening.
std::vector<unsigned long> connectedInodes(std::string_view table);

}  // namespace quelvane
