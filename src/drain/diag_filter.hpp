#pragma once
// Filters that the kernel runs on every socket of a socket diagnostics dump
// (the INET_DIAG_REQ_BYTECODE attribute), so that a dump hands over only the
// few sockets asked for. The kernel still looks at every socket of the
// network namespace, a few tens of nanoseconds each; handing them all over
// to be sorted out here would cost the waiter far more with every
// connection of every other process.
//
// A filter is a run of conditions, each a jump forward: to the next one when
// it holds, past the end when it does not, which rejects the socket. The
// kernel checks the program when the dump starts (EINVAL for a bad one).
#include <cstdint>
#include <vector>

#include "drain/public_address.hpp"

namespace quelvane {

// Accepts the full sockets that belong to the cgroup v2 group `cgroupId`:
// those made by its processes, and those accepted (or still waiting to be)
// on their listeners, which inherit the listener's group. Sockets in
// TIME_WAIT and handshakes in progress have no group and never match.
std::vector<uint8_t> cgroupFilter(uint64_t cgroupId);

// Accepts the sockets whose local address and port are `at`'s: any local
// address of either family for a wildcard, else that address alone (an IPv4
// one also where an IPv6 socket shows it IPv4-mapped, as a dual-stack
// listener's connections from IPv4 clients are).
std::vector<uint8_t> localAddressFilter(const PublicAddress& at);

}  // namespace quelvane
