#include "platform/hostport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <fmt/format.h>

#include "platform/quote.hpp"

namespace quelvane {
namespace {

// An IPv6 address, with or without a zone ("fe80::1%eth0").
bool isIPv6(std::string_view host) {
    const std::string address(host.substr(0, host.find('%')));
    in6_addr parsed;
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

SplitResult splitHostPort(std::string_view text) {
    SplitResult r;
    // The host and the port go on to C interfaces (getaddrinfo, inet_pton,
    // the resolver), where a zero byte would end the text early: the system
    // would see a shorter, different address.
    if (text.find('\0') != std::string_view::npos) {
        r.Problem = "zero byte in address";
        return r;
    }
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        r.Problem = "missing port in address";
        return r;
    }
    std::string_view host = text.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']') {
            r.Problem = "missing ']' in address";
            return r;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        r.Problem = "too many colons in address";
        // The commonest cause: an IPv6 host written without its brackets.
        if (isIPv6(host))
            r.Problem += fmt::format(": put an IPv6 host in brackets, as {}",
                                     quote(fmt::format("[{}]:{}", host, text.substr(colon + 1))));
        return r;
    } else if (host.find_first_of("[]") != std::string_view::npos) {
        r.Problem = "unexpected '[' or ']' in address";
        return r;
    }
    r.Value.Host = host;
    r.Value.Port = text.substr(colon + 1);
    r.Ok = true;
    return r;
}

int parsePort(std::string_view port) {
    // Five digits reach 99999 at most, so value cannot overflow. Leading zeros count: "00080" is
    // 80, "000080" is refused.
    if (port.empty() || port.size() > 5) return -1;
    int value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : -1;
}

std::string formatEndpoint(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN];
    if (addr->sa_family == AF_INET) {
        auto in = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(in->sin_port));
    }
    if (addr->sa_family == AF_INET6) {
        auto in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        // A mapped address, ::ffff:a.b.c.d, holds the IPv4 address in its last four bytes, from
        // index 12, so the client reads the same as over an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
            return fmt::format("{}:{}", text, ntohs(in6->sin6_port));
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
    }
    return "unknown";
}

}  // namespace quelvane
