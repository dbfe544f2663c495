#pragma once
// Who else has a TCP port, for the message of a public address that is
// taken: what an operator needs to find the program.
#include <cstdint>
#include <string>

namespace quelvane {

// The sockets of the network namespace's TCP tables (/proc/net/tcp and
// tcp6 under `proc`) whose local port is `port`: "process 812 (nginx),
// user www-data" for each whose process can be seen (its /proc/PID/fd
// readable), else "a socket of user www-data". Empty when none is listed:
// a socket that is only bound is in no table.
std::string describePortOwners(std::uint16_t port, const std::string& proc = "/proc");

}  // namespace quelvane
