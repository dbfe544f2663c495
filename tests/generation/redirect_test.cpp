#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "generation/redirect.hpp"

namespace quelvane {
namespace {

sockaddr_storage address(const char* ip, uint16_t port) {
    sockaddr_storage ss{};
    if (std::strchr(ip, ':')) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, ip, &a.sin6_addr), 1) << ip;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, ip, &a.sin_addr), 1) << ip;
    }
    return ss;
}

// The rule for each kind of listen address: a wildcard takes the port on
// every local address and nothing bound elsewhere (a backend on another
// host with the same port); a given address takes only itself, in its family.
TEST(RedirectRules, PointThePublicAddressAtThePrivatePort) {
    struct Case {
        const char* ip;
        const char* rule;
    } cases[] = {
        {"::", "fib daddr type local tcp dport 25565 redirect to :40001"},
        {"0.0.0.0", "fib daddr type local tcp dport 25565 redirect to :40001"},
        {"127.0.0.1", "ip daddr 127.0.0.1 tcp dport 25565 dnat ip to 127.0.0.1:40001"},
        {"::ffff:192.0.2.7", "ip daddr 192.0.2.7 tcp dport 25565 dnat ip to 192.0.2.7:40001"},
        {"2001:db8::1", "ip6 daddr 2001:db8::1 tcp dport 25565 dnat ip6 to [2001:db8::1]:40001"},
    };
    for (const auto& c : cases) {
        const auto addr = address(c.ip, 25565);
        const std::string rules = redirectRules(reinterpret_cast<const sockaddr*>(&addr), 40001);
        // Once for players from elsewhere, once for connections made here.
        const std::string line = std::string("\t\t") + c.rule + "\n";
        const size_t first = rules.find(line);
        ASSERT_NE(first, std::string::npos) << c.ip << "\n" << rules;
        EXPECT_NE(rules.find(line, first + 1), std::string::npos) << c.ip << "\n" << rules;
        EXPECT_NE(rules.find("type nat hook prerouting"), std::string::npos);
        EXPECT_NE(rules.find("type nat hook output"), std::string::npos);
        // The whole table is replaced in one transaction, whether it existed or not.
        EXPECT_EQ(rules.rfind("table inet quelvane {}\ndelete table inet quelvane\ntable inet quelvane {\n", 0), 0u);
    }
}

}  // namespace
}  // namespace quelvane
