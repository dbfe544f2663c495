#pragma once
// Addresses in the form the socket-lookup program compares them.
#include "platform/endpoint.hpp"
#include "steer/steer_maps.h"

namespace quelvane {

// Which new connections count as made to the public listen address: a
// wildcard address takes the port on every local address, IPv4 and IPv6 (the
// way the listener takes both); a given address takes only itself, an
// IPv4-mapped one as IPv4.
steer_public publicMatch(const Endpoint& publicAddr);

// The connections that a generation's listener bound at `bound` receives,
// which the program refuses: its address and port alone, its family's
// wildcard for 0.0.0.0, both families' for :: (quelvane's wildcard
// listeners are dual-stack), an IPv4-mapped address as IPv4.
steer_address closedAddress(const Endpoint& bound);

}  // namespace quelvane
