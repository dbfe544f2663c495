#pragma once
// Which new connections count as made to the public listen address, in the
// form the socket-lookup program compares them: a wildcard address takes the
// port on every local address, IPv4 and IPv6 (the way the listener takes
// both); a given address takes only itself, an IPv4-mapped one as IPv4.
#include "platform/endpoint.hpp"
#include "steer/steer_maps.h"

namespace quelvane {

steer_public publicMatch(const Endpoint& publicAddr);

}  // namespace quelvane
