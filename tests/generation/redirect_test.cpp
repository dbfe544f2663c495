#include <gtest/gtest.h>

#include <string>

#include "generation/redirect.hpp"

namespace quelvane {
namespace {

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
        const auto addr = Endpoint::fromLiteral(c.ip, 25565);
        ASSERT_TRUE(addr) << c.ip;
        const std::string rules = redirectRules(*addr, 40001);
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
