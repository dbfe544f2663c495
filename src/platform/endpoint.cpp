/*
 * Converts between socket addresses and their texts. Reading tries IPv4 first, then IPv6 with an
 * optional zone; fromText splits off the port and leaves the host to fromLiteral. Writing puts
 * IPv6 in brackets and adds the scope when it is not zero.
 */
#include "platform/endpoint.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/hostport.hpp"

namespace quelvane {

std::string Endpoint::text() const {
    char buf[INET6_ADDRSTRLEN];
    if (isV4()) {
        ::inet_ntop(AF_INET, &Addr.V4.sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, port());
    }
    ::inet_ntop(AF_INET6, &Addr.V6.sin6_addr, buf, sizeof buf);
    const uint32_t scope = Addr.V6.sin6_scope_id;
    if (scope == 0) return fmt::format("[{}]:{}", buf, port());
    char name[IF_NAMESIZE];
    // Interface names stand only for link-local scopes, as in fromLiteral; other scopes, and an
    // index that has no name, are written as numbers.
    const bool linkLocal = IN6_IS_ADDR_LINKLOCAL(&Addr.V6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&Addr.V6.sin6_addr);
    if (linkLocal && ::if_indextoname(scope, name)) return fmt::format("[{}%{}]:{}", buf, name, port());
    return fmt::format("[{}%{}]:{}", buf, scope, port());
}

std::optional<Endpoint> Endpoint::fromLiteral(std::string_view host, uint16_t port) {
    // At most 63 characters, which leaves room in the 64-byte copy for the final zero.
    if (host.empty() || host.size() >= 64) return std::nullopt;
    Endpoint ep;
    // A copy with a zero byte at its end, for inet_pton; on the stack, since
    // every backend address comes through here.
    char text[64];
    std::memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    if (::inet_pton(AF_INET, text, &ep.Addr.V4.sin_addr) == 1) {
        // The family goes in before setPort, which chooses the port field by it.
        ep.Addr.V4.sin_family = AF_INET;
        ep.setPort(port);
        return ep;
    }
    std::string_view zone;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
        zone = host.substr(pct + 1);
        // Ends the address at the '%' for inet_pton, while the zone stays behind it in the copy:
        // "fe80::1%eth0" becomes "fe80::1" and "eth0".
        text[pct] = '\0';
        if (zone.empty()) return std::nullopt;
    }
    if (::inet_pton(AF_INET6, text, &ep.Addr.V6.sin6_addr) != 1) return std::nullopt;
    ep.Addr.V6.sin6_family = AF_INET6;
    ep.setPort(port);
    if (!zone.empty()) {
        // A name for link-local addresses, else (or when no interface has
        // that name) a number.
        uint32_t scope = 0;
        if (IN6_IS_ADDR_LINKLOCAL(&ep.Addr.V6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&ep.Addr.V6.sin6_addr))
            scope = ::if_nametoindex(text + (zone.data() - host.data()));  // the zone, ended by the copy's zero
        if (scope == 0) {
            auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
            // from_chars stops at the first character that is no digit and would take 12 from
            // "12x"; the test of end discards such a partial number.
            if (ec != std::errc() || end != zone.data() + zone.size()) scope = 0;
        }
        ep.Addr.V6.sin6_scope_id = scope;
    }
    return ep;
}

std::optional<Endpoint> Endpoint::fromText(std::string_view hostPort) {
    const SplitResult split = splitHostPort(hostPort);
    // The port is parsed only after a good split, and -1 covers both failures.
    const int port = split.Ok ? parsePort(split.Value.Port) : -1;
    if (port < 0) return std::nullopt;
    return fromLiteral(split.Value.Host, static_cast<uint16_t>(port));
}

}  // namespace quelvane
