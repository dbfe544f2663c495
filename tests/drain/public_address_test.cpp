#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "drain/public_address.hpp"

namespace quelvane {
namespace {

// The public file as the generation writes it (one line, an IP literal and
// a port) is read into the form the kernel's filter compares: a wildcard of
// either family takes every address, an IPv4-mapped address is IPv4; texts
// that are no such address are refused with the reason.
TEST(DrainPublicAddress, ReadsEachKindAndRefusesTheRest) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view text;
        int family;          // when read
        const char* ip;      // in its family's text form, for a given address
        uint16_t port;
        const char* refused;  // part of the reason, when refused
    } cases[] = {
        {"0.0.0.0:25565\n", AF_UNSPEC, nullptr, 25565, nullptr},
        {"[::]:25565\n", AF_UNSPEC, nullptr, 25565, nullptr},
        {"198.18.3.1:25565", AF_INET, "198.18.3.1", 25565, nullptr},
        {"[2001:db8::7]:1\n", AF_INET6, "2001:db8::7", 1, nullptr},
        {"[::ffff:198.18.3.1]:25565\n", AF_INET, "198.18.3.1", 25565, nullptr},
        {"[::ffff:0.0.0.0]:25565", AF_INET, "0.0.0.0", 25565, nullptr},  // not a wildcard, as in the steering
        {"198.18.3.1:0", 0, nullptr, 0, "port"},
        {"198.18.3.1:65536", 0, nullptr, 0, "port"},
        {"198.18.3.1:", 0, nullptr, 0, "port"},
        {"198.18.3.1", 0, nullptr, 0, "HOST:PORT"},
        {"2001:db8::7:25565", 0, nullptr, 0, "brackets"},
        {"[2001:db8::7]25565", 0, nullptr, 0, "[IPv6]:PORT"},
        {"[198.18.3.1]:25565", 0, nullptr, 0, "IP address"},
        {"[fe80::1%eth0]:25565", 0, nullptr, 0, "IP address"},
        {"mc.example:25565", 0, nullptr, 0, "IP address"},
        {"198.18.3.1\0.example:25565"sv, 0, nullptr, 0, "IP address"},
        {":25565", 0, nullptr, 0, "IP address"},
        {"198.18.3.1:25565\n\n", 0, nullptr, 0, "port"},
        {"198.18.3.1:25565 ", 0, nullptr, 0, "port"},
        {"", 0, nullptr, 0, "HOST:PORT"},
    };
    for (const auto& c : cases) {
        const auto pub = parsePublicAddress(c.text);
        if (c.refused) {
            ASSERT_FALSE(pub) << c.text;
            EXPECT_NE(pub.error().find(c.refused), std::string::npos) << c.text << ": " << pub.error();
            continue;
        }
        ASSERT_TRUE(pub) << c.text << ": " << pub.error();
        EXPECT_EQ(pub->Family, c.family) << c.text;
        EXPECT_EQ(pub->Port, c.port) << c.text;
        std::array<uint8_t, 16> want{};
        if (c.ip) {
            ASSERT_EQ(::inet_pton(c.family, c.ip, want.data()), 1) << c.ip;
        }
        EXPECT_EQ(pub->Ip, want) << c.text;
    }
}

// A file that is missing, or longer than any address, is refused with its
// name in the reason.
TEST(DrainPublicAddress, FileErrorsNameTheFile) {
    const std::string dir = ::testing::TempDir();
    const std::string missing = dir + "/quelvane-no-such-public";
    std::remove(missing.c_str());
    ASSERT_FALSE(readPublicAddress(missing));
    EXPECT_NE(readPublicAddress(missing).error().find(missing), std::string::npos);

    const std::string good = dir + "/quelvane-public-good", longer = dir + "/quelvane-public-long";
    std::ofstream(good) << "[::]:25565\n";
    std::ofstream(longer) << "198.18.3.1:25565" << std::string(200, ' ');
    const auto read = readPublicAddress(good);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->Port, 25565);
    ASSERT_FALSE(readPublicAddress(longer));
    EXPECT_NE(readPublicAddress(longer).error().find(longer), std::string::npos);
    std::remove(good.c_str());
    std::remove(longer.c_str());
}

// "-" reads standard input, opened on the file as the unit has systemd open
// it, with the same checks; its errors say "standard input".
TEST(DrainPublicAddress, DashReadsStandardInput) {
    const std::string dir = ::testing::TempDir();
    const std::string good = dir + "/quelvane-public-stdin", longer = dir + "/quelvane-public-stdin-long";
    std::ofstream(good) << "198.18.3.1:25565\n";
    std::ofstream(longer) << "198.18.3.1:25565" << std::string(200, ' ');
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    auto fromStdin = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        ::dup2(fd, STDIN_FILENO);
        ::close(fd);
        auto read = readPublicAddress("-");
        ::dup2(saved, STDIN_FILENO);
        return read;
    };
    const auto read = fromStdin(good);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->Family, AF_INET);
    EXPECT_EQ(read->Port, 25565);
    const auto refused = fromStdin(longer);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("standard input: longer than an address"), std::string::npos) << refused.error();
    ::close(saved);
    std::remove(good.c_str());
    std::remove(longer.c_str());
}

}  // namespace
}  // namespace quelvane
