#pragma once
// The whole life of one client connection.
#include <netinet/in.h>


#include "config/config.hpp"
#include "forward/routes.hpp"
#include "platform/socket.hpp"

namespace quelvane {

// What every connection handler reads and nobody changes after start-up. It
// must outlive every connection.
struct Shared {
    const Config& Cfg;
    const RouteTable& Routes;
    bool Debug = false;
};

// The client's address as accept returned it: IPv4, or IPv6 (possibly
// v4-mapped).
union PeerAddress {
    sockaddr Any;
    sockaddr_in V4;
    sockaddr_in6 V6;
};

// Captures the handshake, picks the backend (or the default), dials it,
// replays the captured bytes and relays until both directions end. Owns the
// client socket (non-blocking) and, after a dial, the backend socket; closes
// the backend first and the client second on every way out. Writes nothing of
// its own to the client. Must be called on the client socket's loop; returns
// at once.
void handleConn(Socket client, const PeerAddress& peer, const Shared& shared);

}  // namespace quelvane
