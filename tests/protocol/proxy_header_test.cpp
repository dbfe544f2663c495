/*
 * Checks the exact bytes that proxyHeaderV2 produces for pairs of socket addresses. Each case
 * builds its source and destination from text with ip() and its expected bytes with with(), and
 * one loop encodes the pair and compares the whole result. The cases share nothing but the
 * constant prefix, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "protocol/proxy_header.hpp"

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// One storage for every family, so a case can hold any address by value and pass it as a sockaddr
// pointer; the family field tells the encoder which member was filled.
union Addr {
    sockaddr Any;
    sockaddr_in V4;
    sockaddr_in6 V6;
    sockaddr_un Unix;
};

Addr ip(const char* host, uint16_t port) {
    Addr a{};
    if (inet_pton(AF_INET, host, &a.V4.sin_addr) == 1) {
        a.V4.sin_family = AF_INET;
        a.V4.sin_port = htons(port);
    } else if (inet_pton(AF_INET6, host, &a.V6.sin6_addr) == 1) {
        a.V6.sin6_family = AF_INET6;
        a.V6.sin6_port = htons(port);
    } else {
        a.Unix.sun_family = AF_UNIX;
    }
    return a;
}

const Bytes kPrefix = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21};

Bytes with(Bytes tail) {
    Bytes out = kPrefix;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Every header is the signature, PROXY over version 2, then the family, the
// length and the addresses, all in network order; a player seen through a
// dual-stack socket is sent as the IPv4 player it is.
TEST(ProxyHeaderV2, EncodesTheWireFormatExactly) {
    // The length counts only what follows it: 4+4+2+2 = 12 for IPv4, 16+16+2+2 = 36 (0x24) for
    // IPv6. A single true IPv6 end makes both addresses 16 bytes, and a single non-IP end leaves
    // out both.
    struct Case {
        const char* name;
        Addr src, dst;
        Bytes want;
    } cases[] = {
        {"IPv4",
         ip("127.0.0.5", 51234),
         ip("192.0.2.1", 25565),
         with({0x11, 0x00, 0x0c,                // TCP over IPv4, 12 bytes
               127, 0, 0, 5, 192, 0, 2, 1,      // source, destination
               0xc8, 0x22, 0x63, 0xdd})},       // 51234, 25565
        {"IPv6",
         ip("2001:db8::1", 1),
         ip("::1", 65535),
         with({0x21, 0x00, 0x24,  // TCP over IPv6, 36 bytes
               0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
               0x00, 0x01, 0xff, 0xff})},
        {"v4-mapped on a dual-stack listener",
         ip("::ffff:127.0.0.5", 40000),
         ip("::ffff:127.0.0.1", 25565),
         with({0x11, 0x00, 0x0c, 127, 0, 0, 5, 127, 0, 0, 1, 0x9c, 0x40, 0x63, 0xdd})},
        {"mixed: the IPv4 end is mapped",
         ip("10.1.2.3", 7),
         ip("fe80::2", 8),
         with({0x21, 0x00, 0x24,
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3,
               0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02,
               0x00, 0x07, 0x00, 0x08})},
        {"not IP: unspecified, no addresses", ip("unix", 0), ip("127.0.0.1", 1), with({0x00, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        ProxyHeader h = proxyHeaderV2(&c.src.Any, &c.dst.Any);
        auto got = h.view();
        EXPECT_EQ(Bytes(got.begin(), got.end()), c.want) << c.name;
        EXPECT_LE(h.Size, proxyHeaderMaxSize) << c.name;
    }
}

}  // namespace
}  // namespace quelvane
