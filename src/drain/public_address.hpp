#pragma once
// The public address of a systemd host's service, as the waiter of a
// generation reads it: the address whose new connections the steering sends
// to the newest generation's socket, so that a connection still in its
// handshake cannot be told apart by its own address from one of another
// generation. It is matched the way the steering matches it: a wildcard
// takes the port on every local address, IPv4 and IPv6; a given address
// takes only itself, an IPv4-mapped one as the IPv4 address its connections
// arrive with.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quelvane {

struct PublicAddress {
    int Family = AF_UNSPEC;         // AF_UNSPEC for a wildcard, else AF_INET or AF_INET6
    std::array<uint8_t, 16> Ip{};   // network byte order; the first 4 bytes for AF_INET
    uint16_t Port = 0;
};

// "HOST:PORT" with HOST an IP literal ("198.18.3.1:25565",
// "[2001:db8::1]:25565", "[::]:25565"), and at most one line end after it.
// Fails with a text saying what is wrong; the caller names the file.
std::expected<PublicAddress, std::string> parsePublicAddress(std::string_view text);

// The public address held in the file at `path`, or on standard input for
// "-" (the unit's way: systemd opens the root-only file for it). Fails with a
// text naming the file.
std::expected<PublicAddress, std::string> readPublicAddress(const std::string& path);

}  // namespace quelvane
