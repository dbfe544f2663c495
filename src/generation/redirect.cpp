/*
 * Builds the nft script as text only; loading it is left to the caller. The kind of public address
 * decides how a packet is matched and how it is translated, and the resulting single rule goes
 * into both chains.
 */
#include "generation/redirect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace quelvane {
namespace {

struct Target {
    std::string Match;   // what selects the public address
    std::string Action;  // where it goes instead
};

Target targetFor(const Endpoint& addr, std::uint16_t privatePort) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!addr.isV4()) {
        const auto& a6 = addr.Addr.V6.sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
        } else if (IN6_IS_ADDR_UNSPECIFIED(&a6)) {
            return {"fib daddr type local", fmt::format("redirect to :{}", privatePort)};
        } else {
            ::inet_ntop(AF_INET6, &a6, text, sizeof text);
            return {fmt::format("ip6 daddr {}", text), fmt::format("dnat ip6 to [{}]:{}", text, privatePort)};
        }
    } else {
        const auto& a4 = addr.Addr.V4.sin_addr;
        if (a4.s_addr == htonl(INADDR_ANY))
            return {"fib daddr type local", fmt::format("redirect to :{}", privatePort)};
        ::inet_ntop(AF_INET, &a4, text, sizeof text);
    }
    return {fmt::format("ip daddr {}", text), fmt::format("dnat ip to {}:{}", text, privatePort)};
}

}  // namespace

std::string redirectRules(const Endpoint& publicAddr, std::uint16_t privatePort) {
    const Target t = targetFor(publicAddr, privatePort);
    const std::string rule = fmt::format("{} tcp dport {} {}", t.Match, publicAddr.port(), t.Action);
    // Players from elsewhere arrive through prerouting; connections made on
    // this host (a local client, a health check) through output.
    return fmt::format(
        "table {0} {{}}\n"
        "delete table {0}\n"
        "table {0} {{\n"
        "\tchain prerouting {{\n"
        "\t\ttype nat hook prerouting priority -100; policy accept;\n"
        "\t\t{1}\n"
        "\t}}\n"
        "\tchain output {{\n"
        "\t\ttype nat hook output priority -100; policy accept;\n"
        "\t\t{1}\n"
        "\t}}\n"
        "}}\n",
        redirectTable, rule);
}

}  // namespace quelvane
