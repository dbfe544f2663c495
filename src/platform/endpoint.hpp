#pragma once
// An IP address and port, as the socket calls take it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvane {

struct Endpoint {
    union {
        sockaddr Any;
        sockaddr_in V4;
        sockaddr_in6 V6;
    } Addr{};

    int family() const noexcept { return Addr.Any.sa_family; }
    bool isV4() const noexcept { return family() == AF_INET; }
    socklen_t size() const noexcept { return isV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
    uint16_t port() const noexcept { return ntohs(isV4() ? Addr.V4.sin_port : Addr.V6.sin6_port); }
    void setPort(uint16_t port) noexcept {
        if (isV4()) Addr.V4.sin_port = htons(port);
        else Addr.V6.sin6_port = htons(port);
    }
    // "192.0.2.1:25565", "[2001:db8::1]:25565", "[fe80::1%eth0]:25565".
    std::string text() const;

    // The endpoint of an IP literal: dotted IPv4, or IPv6 with an optional
    // "%zone" (an interface name or number); none for anything else.
    static std::optional<Endpoint> fromLiteral(std::string_view host, uint16_t port);
    // "HOST:PORT" with HOST such a literal ("[...]" for IPv6), as text() and
    // formatEndpoint write them; none for anything else.
    static std::optional<Endpoint> fromText(std::string_view hostPort);
};

}  // namespace quelvane
