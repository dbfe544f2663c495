#pragma once
// What a process still relays, read from /proc: its TCP sockets other than
// listening ones (players, their backends, clients still being read) and the
// connections waiting in its listeners' accept queues, as the kernel lists
// them for the process's own network namespace. This is the way for a
// process named by its id or name (a container, a pod). It cannot see a
// handshake still in progress, which is no process's yet, and reads a line
// for every connection of the namespace; the systemd host's generations are
// read as generation.hpp says.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quelvane {

// One look at what a process (or a set of them, or a generation's group)
// holds.
struct Reading {
    size_t Open = 0;       // connections, those still waiting to be accepted included
    bool Running = false;  // whether the process (one of them) still runs, or the group still exists
    // Of a generation (its group read): the players among them, one per
    // player (its socket on the public address, not its backend's), and
    // the handshakes in progress that may still become players. Not
    // counted from /proc.
    size_t Players = 0;
    size_t Handshakes = 0;
};

// The TCP connections that process `pid` holds open: its connected sockets
// and the connections queued on its listening sockets, the listening sockets
// themselves left out. A process that has gone (or is a zombie) holds none
// and is no longer running. Fails with a text naming the file when /proc
// cannot be read (another user's process, no /proc).
std::expected<Reading, std::string> readConnections(pid_t pid, const std::string& proc = "/proc");

// The processes whose command name (/proc/PID/comm) is `name`, in
// increasing order.
std::vector<pid_t> processesNamed(std::string_view name, const std::string& proc = "/proc");

// From the texts of /proc/PID/net/tcp and tcp6: the connections of the
// sockets whose inodes are in `sockets`. A connected socket counts once; a
// listening one counts the connections in its accept queue (which have no
// socket of the process yet). The kernel writes these tables a page at a
// time while connections come and go, so a row can show up twice, in the
// same table or across both: each socket counts once however often it
// appears.
size_t countConnections(const std::unordered_set<unsigned long>& sockets, std::span<const std::string_view> tables);

// Tells, reading after reading, when the watched processes hold no
// connection any more. Since a table can also miss the row of a connection
// that is still there, one empty reading of a running process proves
// nothing: it counts once the next reading agrees. A process that has ended
// holds nothing, at once.
class DrainCheck {
public:
    // Whether, with `latest` after the readings before it, nothing is left.
    bool drained(const Reading& latest);

private:
    bool emptyBefore_ = false;
};

}  // namespace quelvane
