#pragma once
// The PROXY protocol's version 2 header, which tells a backend that accepts
// it where a relayed connection really comes from: the player's address and
// port, and the address and port the player connected to.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quelvane {

// The signature, version and command, family, length, then two IPv6
// addresses and two ports: the largest header this program sends (no TLVs).
inline constexpr size_t proxyHeaderMaxSize = 16 + 36;

struct ProxyHeader {
    std::array<uint8_t, proxyHeaderMaxSize> Bytes{};
    uint8_t Size = 0;  // of Bytes, in use

    std::span<const uint8_t> view() const { return {Bytes.data(), Size}; }
};

// The header for a TCP connection from `source` to `destination` (each a
// sockaddr_in or sockaddr_in6), with the command PROXY. An IPv4 address seen
// through a dual-stack socket (::ffff:a.b.c.d) is sent as IPv4, so a backend
// sees the same player address whichever listener took it: two IPv4
// endpoints give TCP over IPv4 (family 0x11), anything else TCP over IPv6
// (0x21), with a lone IPv4 endpoint mapped. Should either not be an IP
// address at all, the family is unspecified (0x00, no addresses), which tells
// the backend to use the connection's own endpoints. Pure: no system call.
ProxyHeader proxyHeaderV2(const sockaddr* source, const sockaddr* destination);

}  // namespace quelvane
