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

// The listening TCP socket that process `pid` holds, if it holds one yet; an
// error when the process cannot be looked at or has ended.
std::expected<std::optional<TakenListener>, std::string> takeListener(pid_t pid,
                                                                       const std::string& proc = "/proc");

}  // namespace quelvane
