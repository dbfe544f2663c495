#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/hostport.hpp"
#include "platform/quote.hpp"

namespace quelvane {
namespace {

TEST(HostPort, SplitsHostAndPortForms) {
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"127.0.0.1:25565", true, "127.0.0.1", "25565"},
        {"[::1]:25565", true, "::1", "25565"},
        {":25565", true, "", "25565"},
        {"mc.example.com:1", true, "mc.example.com", "1"},
        {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
        {"localhost", false, "", ""},
        {"::1:80", false, "", ""},
        {"[::1:80", false, "", ""},
        {"a]:80", false, "", ""},
    };
    for (const auto& c : cases) {
        SplitResult r = splitHostPort(c.in);
        EXPECT_EQ(r.Ok, c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(r.Value.Host, c.host) << c.in;
            EXPECT_EQ(r.Value.Port, c.port) << c.in;
        } else {
            EXPECT_FALSE(r.Problem.empty()) << c.in;
        }
    }
}

// An IPv6 host without brackets is the commonest way to get too many colons:
// the message shows the address as it should be written.
TEST(HostPort, TellsToPutAnIPv6HostInBrackets) {
    struct Case {
        const char* in;
        const char* problem;
    } cases[] = {
        {"::1:25565", R"(too many colons in address: put an IPv6 host in brackets, as "[::1]:25565")"},
        {"2001:db8::5:25565", R"(too many colons in address: put an IPv6 host in brackets, as "[2001:db8::5]:25565")"},
        {"fe80::1%eth0:80", R"(too many colons in address: put an IPv6 host in brackets, as "[fe80::1%eth0]:80")"},
        {"::ffff:10.0.0.5:25565", R"(too many colons in address: put an IPv6 host in brackets, as "[::ffff:10.0.0.5]:25565")"},
        {"a:b:25565", "too many colons in address"},  // no IPv6 host: no guess
        {"mc.example.com:25565:1", "too many colons in address"},
    };
    for (const auto& c : cases) {
        SplitResult r = splitHostPort(c.in);
        EXPECT_FALSE(r.Ok) << c.in;
        EXPECT_EQ(r.Problem, c.problem) << c.in;
    }
}

// A zero byte anywhere would cut the text short at the C interfaces that
// host and port go to, so no part of such an address is ever used.
TEST(HostPort, RefusesAZeroByteAnywhere) {
    using namespace std::string_view_literals;
    for (std::string_view in : {"127.0.0.1:4100\0" "2"sv, ":\0"sv, "127.0.0.1:41001\0"sv, "127.0.0.1\0.evil.example:80"sv,
                                "localhost\0x:80"sv, "[::1\0]:80"sv, "\0:80"sv}) {
        SplitResult r = splitHostPort(in);
        EXPECT_FALSE(r.Ok) << quote(in);
        EXPECT_EQ(r.Problem, "zero byte in address") << quote(in);
    }
}

TEST(HostPort, ParsesOnlyDecimalPortsInRange) {
    EXPECT_EQ(parsePort("0"), 0);
    EXPECT_EQ(parsePort("25565"), 25565);
    EXPECT_EQ(parsePort("65535"), 65535);
    for (const char* bad : {"", "65536", "-1", "12a", "http", "100000"}) EXPECT_EQ(parsePort(bad), -1) << bad;
}

// Clients on a dual-stack listener arrive as IPv4-mapped addresses and must
// print as plain dotted addresses; real IPv6 goes in brackets.
TEST(HostPort, FormatsEndpointsAsLogLinesShowThem) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4242);
    inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
    EXPECT_EQ(formatEndpoint(reinterpret_cast<sockaddr*>(&v4)), "127.0.0.1:4242");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &v6.sin6_addr);
    EXPECT_EQ(formatEndpoint(reinterpret_cast<sockaddr*>(&v6)), "10.1.2.3:80");
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    EXPECT_EQ(formatEndpoint(reinterpret_cast<sockaddr*>(&v6)), "[2001:db8::1]:80");
}

}  // namespace
}  // namespace quelvane
