/*
 * Builds the header in one forward pass over a fixed array. ipOf brings each sockaddr into one
 * common 16-byte form, and proxyHeaderV2 picks the family from the two results, then copies out
 * whole addresses or just their tails. No state is kept between calls.
 */
#include "protocol/proxy_header.hpp"

#include <netinet/in.h>

#include <cstring>
#include <optional>

namespace quelvane {
namespace {

constexpr uint8_t kSignature[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
// The high four bits hold the version, 2, and the low four the command, 1 for PROXY.
constexpr uint8_t kVersion2Proxy = 0x21;
constexpr uint8_t kUnspecified = 0x00, kTcpOverIpv4 = 0x11, kTcpOverIpv6 = 0x21;

// One endpoint as the header carries it: the address in network order (the
// last four bytes for IPv4) and the port in network order.
struct Ip {
    uint8_t Addr[16]{};
    bool V4 = false;
    uint8_t Port[2]{};
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<Ip> ipOf(const sockaddr* a) {
    Ip ip;
    if (a->sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, a, sizeof v4);  // the caller's storage may be any sockaddr
        // Stored in mapped form from the start, so a lone IPv4 endpoint can go out as an IPv6
        // address without conversion.
        std::memcpy(ip.Addr, kMappedPrefix, 12);
        std::memcpy(ip.Addr + 12, &v4.sin_addr, 4);
        std::memcpy(ip.Port, &v4.sin_port, 2);
        ip.V4 = true;
        return ip;
    }
    if (a->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, a, sizeof v6);
        std::memcpy(ip.Addr, &v6.sin6_addr, 16);
        std::memcpy(ip.Port, &v6.sin6_port, 2);
        ip.V4 = std::memcmp(ip.Addr, kMappedPrefix, 12) == 0;
        return ip;
    }
    return std::nullopt;
}

}  // namespace

ProxyHeader proxyHeaderV2(const sockaddr* source, const sockaddr* destination) {
    ProxyHeader h;
    uint8_t* p = h.Bytes.data();
    std::memcpy(p, kSignature, sizeof kSignature);
    p += sizeof kSignature;
    *p++ = kVersion2Proxy;

    const std::optional<Ip> src = ipOf(source), dst = ipOf(destination);
    // These defaults stand when either endpoint is not an IP address: the header then ends after
    // its 16 fixed bytes.
    uint8_t family = kUnspecified;
    size_t addrLen = 0, length = 0;
    if (src && dst) {
        const bool v4 = src->V4 && dst->V4;
        family = v4 ? kTcpOverIpv4 : kTcpOverIpv6;
        addrLen = v4 ? 4 : 16;
        // Two addresses and two 2-byte ports: 12 bytes for IPv4, 36 for IPv6, which exactly fills
        // the array.
        length = 2 * addrLen + 4;
    }
    *p++ = family;
    *p++ = static_cast<uint8_t>(length >> 8);
    *p++ = static_cast<uint8_t>(length & 0xff);
    if (length) {
        const size_t skip = 16 - addrLen;  // an IPv4 address is the mapped form's tail
        std::memcpy(p, src->Addr + skip, addrLen);
        std::memcpy(p + addrLen, dst->Addr + skip, addrLen);
        p += 2 * addrLen;
        std::memcpy(p, src->Port, 2);
        std::memcpy(p + 2, dst->Port, 2);
        p += 4;
    }
    // Comes to 16, 28 or 52, so the narrowing loses nothing.
    h.Size = static_cast<uint8_t>(p - h.Bytes.data());
    return h;
}

}  // namespace quelvane
