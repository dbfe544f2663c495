#pragma once
// The nftables ruleset that points the public listen address at one
// instance's private port. It lives in a table of its own ("inet quelvane"),
// beside whatever firewall the host has, and replaces itself atomically: a
// new connection meets either the old rule or the new one, and connections
// already tracked keep the translation they started with.
#include <cstdint>
#include <string>

#include "platform/endpoint.hpp"

namespace quelvane {

inline constexpr const char* redirectTable = "inet quelvane";

// An `nft -f` script. A wildcard address catches the port on every local
// address (IPv4 and IPv6, the way the listener takes both); a given address
// only that address.
std::string redirectRules(const Endpoint& publicAddr, std::uint16_t privatePort);

}  // namespace quelvane
