#pragma once
// A copy of another process's listening TCP socket, taken with pidfd_getfd:
// the socket the steering hands new connections to. Taking it needs the
// right to trace that process (root, or CAP_SYS_PTRACE).
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "platform/endpoint.hpp"

namespace quelvane {

struct TakenListener {
    int Fd = -1;     // this process's copy; the caller closes it
    Endpoint Bound;  // where it listens (its private port)
};

// A pidfd of process `pid` (pidfd_open), or an error text. The caller
// opens it once, checks the process through it, and takes descriptors
// through the same pidfd from then on: a process number can be reused, a
// pidfd always names the process it was opened on.
std::expected<int, std::string> openPidfd(pid_t pid);

// Whether the process of `pidfd` has ended (its pidfd is readable).
bool processEnded(int pidfd);

// The listening TCP socket that the process of `pidfd` (process `pid`, whose
// /proc lists its descriptors) holds on the address of `on` (the same family
// and address, any port), if it holds one yet; its other sockets are not
// taken. Descriptors are taken through `pidfd` alone, so that a number
// reused by another process yields nothing of that process's. An error
// when the process cannot be looked at or has ended.
std::expected<std::optional<TakenListener>, std::string> takeListener(int pidfd, pid_t pid, const Endpoint& on,
                                                                       const std::string& proc = "/proc");

// Whether `a` and `b` are the same address of the same family, whatever
// their ports.
bool sameAddress(const Endpoint& a, const Endpoint& b);

}  // namespace quelvane
