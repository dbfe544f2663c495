#pragma once
// The listening socket and the accept loop.
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "forward/handler.hpp"
#include "platform/error.hpp"
#include "server/loops.hpp"

namespace quelvane {

// Opens a non-blocking listening socket on host:port. The wildcard hosts
// ("", 0.0.0.0 and ::) listen dual-stack on every local address. The address
// can be reused at once after a restart, without port sharing; the backlog is
// the system's somaxconn, or 128 when it cannot be read. Accepted sockets
// inherit Nagle off and keep-alive 15 s/15 s/9 probes from the listener.
// The caller owns the returned descriptor.
std::expected<int, Error> openListener(const std::string& listen);

// Accepts for ever on `listenFd` (owned by the caller and never closed here),
// starting handleConn for each connection on the next loop in turn. `shared`
// must outlive every connection. A failed
// accept is logged as "accept: ..." and retried at once; only an interrupted
// call or a connection aborted in the queue are retried silently.
asio::awaitable<void> acceptLoop(int listenFd, Loops& loops, const Shared& shared);

}  // namespace quelvane
