#pragma once
// The whole life of one client connection.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "forward/routes.hpp"

namespace quelvane {

// What every connection handler reads and nobody changes after start-up.
struct Shared {
    const Config& Cfg;
    const RouteTable& Routes;
};

// Captures the handshake, picks the backend (or the default), dials it,
// replays the captured bytes and relays until both directions end. Owns the
// client socket (non-blocking) and, after a dial, the backend socket; closes
// the backend first and the client second on every way out. Writes nothing of
// its own to the client.
asio::awaitable<void> handleConn(asio::ip::tcp::socket client, Shared shared, bool debug);

}  // namespace quelvane
