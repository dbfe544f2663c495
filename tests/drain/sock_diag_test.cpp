#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drain/cgroup.hpp"
#include "drain/diag_filter.hpp"
#include "drain/sock_diag.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;

PublicAddress publicAt(int family, const char* ip, uint16_t port) {
    PublicAddress a;
    a.Family = family;
    a.Port = port;
    if (ip) ::inet_pton(family, ip, a.Ip.data());
    return a;
}

// Each test asks with a socket of its own; where the kernel's list cannot
// be asked for (qemu-user, for one, has no NETLINK_SOCK_DIAG) they are
// skipped.
class DrainSockDiag : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = SockDiag::open();
        if (!made) GTEST_SKIP() << made.error();
        diag.emplace(std::move(*made));
    }
    std::optional<SockDiag> diag;
};

std::vector<DiagSocket> listBoth(SockDiag& diag, uint32_t states, const std::vector<uint8_t>& filter) {
    std::vector<DiagSocket> all;
    for (uint8_t family : {AF_INET, AF_INET6}) {
        auto r = diag.dumpTcp(family, states, filter, all);
        EXPECT_TRUE(r) << r.error();
    }
    return all;
}

// The list once it has `want` sockets, or after 30 s: the listener's side of
// a loopback handshake may complete just after the client's connect returns
// (seconds after, on a loaded machine).
std::vector<DiagSocket> listBothOnce(SockDiag& diag, size_t want, uint32_t states, const std::vector<uint8_t>& filter) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto listed = listBoth(diag, states, filter);
    while (listed.size() < want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        listed = listBoth(diag, states, filter);
    }
    return listed;
}

uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

constexpr uint32_t kEstablished = tcpStates({TCP_ESTABLISHED});

// The programs as the kernel reads them: one condition, a jump to the end
// when it holds and 4 bytes past it (a rejection) when it does not, and its
// argument in host byte order (the port) or network byte order (the
// address), with the prefix of the whole address, none for a wildcard.
TEST(DrainDiagFilter, ProgramsForEachKindOfAddressAndAGroup) {
    struct Case {
        const char* what;
        std::vector<uint8_t> program;
        std::vector<uint8_t> want;
    };
    const uint8_t p0 = 25565 & 0xff, p1 = 25565 >> 8;  // the port as an int of this (little-endian) host
    Case cases[] = {
        {"wildcard", localAddressFilter(publicAt(AF_UNSPEC, nullptr, 25565)),
         {INET_DIAG_BC_S_COND, 12, 16, 0, AF_UNSPEC, 0, 0, 0, p0, p1, 0, 0}},
        {"IPv4", localAddressFilter(publicAt(AF_INET, "198.18.3.1", 25565)),
         {INET_DIAG_BC_S_COND, 16, 20, 0, AF_INET, 32, 0, 0, p0, p1, 0, 0, 198, 18, 3, 1}},
        {"IPv6", localAddressFilter(publicAt(AF_INET6, "2001:db8::7", 25565)),
         {INET_DIAG_BC_S_COND, 28, 32, 0, AF_INET6, 128, 0, 0, p0, p1, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 7}},
        {"group", cgroupFilter(0x0102030405060708),
         {INET_DIAG_BC_CGROUP_COND, 12, 16, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
    };
    if (htons(1) == 1) GTEST_SKIP() << "the expected bytes are written for a little-endian host";
    for (const auto& c : cases) EXPECT_EQ(c.program, c.want) << c.what;
}

// A dump filtered on a local address lists the sockets there and no others,
// all of them however many datagrams they take (hundreds of connections
// queued on one listener): an address, a wildcard, another address or the
// other family.
TEST_F(DrainSockDiag, ListsTheSocketsAtALocalAddressAcrossManyDatagrams) {
    constexpr int kClients = 300;
    Listener listening(1024);
    std::vector<Fd> clients;
    std::set<uint16_t> clientPorts;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connectTo(listening.port));
        clientPorts.insert(localPort(clients.back().fd));
    }
    auto listed = [&](const PublicAddress& at) { return listBoth(*diag, kEstablished, localAddressFilter(at)); };
    const auto here =
        listBothOnce(*diag, kClients, kEstablished, localAddressFilter(publicAt(AF_INET, "127.0.0.1", listening.port)));
    std::set<uint16_t> remotePorts;
    for (const auto& s : here) {
        EXPECT_EQ(s.Family, AF_INET);
        EXPECT_EQ(s.LocalPort, listening.port);
        EXPECT_EQ(s.Inode, 0u) << "queued connections have no descriptor";
        remotePorts.insert(s.RemotePort);
    }
    EXPECT_EQ(here.size(), size_t{kClients});
    EXPECT_EQ(remotePorts, clientPorts);
    EXPECT_EQ(listed(publicAt(AF_UNSPEC, nullptr, listening.port)).size(), size_t{kClients});
    EXPECT_EQ(listed(publicAt(AF_INET, "127.0.0.2", listening.port)).size(), 0u);
    EXPECT_EQ(listed(publicAt(AF_INET6, "::1", listening.port)).size(), 0u);
}

// A dual-stack listener's connections from IPv4 clients are listed as IPv6
// sockets with IPv4-mapped addresses; an IPv4 public address still takes
// them, as the steering sends them there.
TEST_F(DrainSockDiag, AnIPv4AddressTakesItsConnectionsOnADualStackListener) {
    Fd six(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int off = 0;
    ::setsockopt(six.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (six.fd < 0 || ::bind(six.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(six.fd, 16) != 0)
        GTEST_SKIP() << "no IPv6 here";
    const uint16_t port = localPort(six.fd);
    Fd client = connectTo(port);

    const auto listed = listBothOnce(*diag, 1, kEstablished, localAddressFilter(publicAt(AF_INET, "127.0.0.1", port)));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Family, AF_INET6);
    EXPECT_EQ(listed[0].RemotePort, localPort(client.fd));
    EXPECT_EQ(listBoth(*diag, kEstablished, localAddressFilter(publicAt(AF_INET, "127.0.0.2", port))).size(), 0u);
}

// A dump filtered on a group lists the sockets that the group's processes
// made, this test's among them; no full socket is of group 0.
TEST_F(DrainSockDiag, ListsTheSocketsOfAGroup) {
    std::ifstream self("/proc/self/cgroup");
    std::string line, own;
    while (std::getline(self, line))
        if (line.starts_with("0::")) own = line.substr(3);
    if (own.empty()) GTEST_SKIP() << "not in a cgroup v2 group";
    const auto dir = findCgroup(own);
    if (!dir) GTEST_SKIP() << dir.error();
    const auto id = cgroupId(*dir);
    ASSERT_TRUE(id && *id) << *dir;

    Pair pair = tcpPair();
    const uint16_t ports[] = {localPort(pair.peer.fd), localPort(pair.local.fd)};
    const auto ofGroup = listBoth(*diag, kEstablished, cgroupFilter(**id));
    for (uint16_t port : ports)
        EXPECT_TRUE(std::any_of(ofGroup.begin(), ofGroup.end(), [&](const DiagSocket& s) { return s.LocalPort == port; }))
            << "port " << port;
    EXPECT_EQ(listBoth(*diag, kEstablished, cgroupFilter(0)).size(), 0u);
}

// A program that the kernel's check refuses fails the dump with the
// request's name and the kernel's reason, and the socket serves on.
TEST_F(DrainSockDiag, ARefusedProgramIsAnError) {
    std::vector<uint8_t> bad = cgroupFilter(1);
    bad[1] = 2;  // a jump into the middle of the condition
    std::vector<DiagSocket> out;
    const auto r = diag->dumpTcp(AF_INET, kEstablished, bad, out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("SOCK_DIAG_BY_FAMILY AF_INET TCP: Invalid argument"), std::string::npos) << r.error();
    EXPECT_TRUE(diag->dumpTcp(AF_INET, kEstablished, cgroupFilter(0), out)) << "after a refusal";
}

}  // namespace
}  // namespace quelvane
