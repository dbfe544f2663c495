#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "steer/public_address.hpp"

namespace quelvane {
namespace {

// What each kind of listen address steers: a wildcard takes the port on
// every local address of both families (as the listener would); a given
// address takes only itself, an IPv4-mapped one as the IPv4 address that
// its connections arrive with.
TEST(PublicMatch, EachKindOfListenAddress) {
    struct Case {
        const char* ip;
        steer_match match;
        const char* v4;  // the address compared, in its family
        const char* v6;
    } cases[] = {
        {"0.0.0.0", STEER_ANY, nullptr, nullptr},
        {"::", STEER_ANY, nullptr, nullptr},
        {"127.0.0.1", STEER_IP4, "127.0.0.1", nullptr},
        {"::ffff:192.0.2.7", STEER_IP4, "192.0.2.7", nullptr},
        {"2001:db8::1", STEER_IP6, nullptr, "2001:db8::1"},
    };
    for (const auto& c : cases) {
        const auto addr = Endpoint::fromLiteral(c.ip, 25565);
        ASSERT_TRUE(addr) << c.ip;
        const steer_public pub = publicMatch(*addr);
        EXPECT_EQ(pub.port, 25565u) << c.ip;  // host byte order, as the lookup gives it
        EXPECT_EQ(pub.match, static_cast<__u32>(c.match)) << c.ip;
        if (c.v4) {
            in_addr want{};
            ASSERT_EQ(::inet_pton(AF_INET, c.v4, &want), 1);
            EXPECT_EQ(pub.ip4, want.s_addr) << c.ip;
        }
        if (c.v6) {
            in6_addr want{};
            ASSERT_EQ(::inet_pton(AF_INET6, c.v6, &want), 1);
            EXPECT_EQ(std::memcmp(pub.ip6, want.s6_addr, sizeof pub.ip6), 0) << c.ip;
        }
    }
}

}  // namespace
}  // namespace quelvane
