#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drain/diag_filter.hpp"
#include "drain/generation.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;

// How long the kernel keeps a handshake whose client sends its SYN once:
// the waits between SYN-ACKs double from 1 s and stop growing at 120 s.
TEST(DrainSynAckLifetime, FollowsTheKernelsSchedule) {
    const std::pair<unsigned, long> cases[] = {{0, 1}, {1, 3}, {2, 7}, {5, 63}, {6, 127}, {7, 247}, {8, 367}};
    for (const auto& [retries, seconds] : cases) EXPECT_EQ(synAckLifetime(retries).count(), seconds) << retries;
}

TEST(DrainSynAckLifetime, ReadsTheRetriesOrSaysItCannot) {
    const std::string path = ::testing::TempDir() + "/quelvane-synack-retries";
    const std::pair<const char*, std::optional<unsigned>> cases[] = {
        {"1\n", 1u}, {"5", 5u}, {"", std::nullopt}, {"x\n", std::nullopt}, {"-1\n", std::nullopt}};
    for (const auto& [text, retries] : cases) {
        std::ofstream(path) << text;
        EXPECT_EQ(readSynAckRetries(path), retries) << text;
    }
    std::remove(path.c_str());
    EXPECT_EQ(readSynAckRetries(path), std::nullopt);
    // This namespace's own, as the waiter reads it.
    if (std::ifstream("/proc/sys/net/ipv4/tcp_synack_retries")) {
        EXPECT_TRUE(readSynAckRetries().has_value());
    }
}

// How often this network namespace's kernel has let a closing socket go at
// once because its time-wait table was full (TcpExtTCPTimeWaitOverflow of
// /proc/net/netstat), or none where it does not say.
std::optional<uint64_t> timeWaitOverflows() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("TcpExt:")) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "TCPTimeWaitOverflow") return std::stoull(value);
    }
    return std::nullopt;
}

uint16_t portOf(const Fd& f, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    (peer ? ::getpeername : ::getsockname)(f.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Of the sockets at a listener's address as the kernel lists them, those
// relayed are the accepted ones the process holds, half-closed too, and
// those waiting to be accepted, their client gone or not; a socket that the
// process has closed while its client keeps its end open is not, however
// long the kernel keeps it.
TEST(DrainGeneration, RelayedAreHeldOrQueuedNotOrphaned) {
    auto made = SockDiag::open();
    if (!made) GTEST_SKIP() << made.error();
    Listener listening;
    std::vector<Fd> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(connectTo(listening.port));
    std::vector<Fd> accepted;
    for (int i = 0; i < 3; ++i) accepted.push_back(listening.accept());
    std::vector<uint16_t> waiting;  // the clients not accepted
    for (const Fd& c : clients) {
        const uint16_t port = portOf(c, false);
        if (std::none_of(accepted.begin(), accepted.end(), [&](const Fd& a) { return portOf(a, true) == port; }))
            waiting.push_back(port);
    }
    ASSERT_EQ(waiting.size(), 2u);
    struct Case {
        const char* what;
        uint16_t clientPort;
        uint8_t state;
        bool relayed;
    } cases[] = {
        {"accepted and held", portOf(accepted[0], true), TCP_ESTABLISHED, true},
        {"accepted, half-closed by the process", portOf(accepted[1], true), TCP_FIN_WAIT2, true},
        {"accepted, then closed by the process", portOf(accepted[2], true), TCP_FIN_WAIT2, false},
        {"waiting to be accepted", waiting[0], TCP_ESTABLISHED, true},
        {"waiting, its client gone", waiting[1], TCP_CLOSE_WAIT, true},
    };
    const auto overflowsBefore = timeWaitOverflows();
    ::shutdown(accepted[1].fd, SHUT_WR);
    accepted[2].reset();
    for (Fd& c : clients)
        if (portOf(c, false) == waiting[1]) c.reset();

    // Each close takes a segment and its acknowledgement to settle, at once
    // on loopback, but a loaded machine (or a sanitized build) may take
    // seconds to run the closing side: the list is read until it has
    // settled, 30 s at most.
    const auto filter =
        localAddressFilter(PublicAddress{.Family = AF_INET, .Ip = {127, 0, 0, 1}, .Port = listening.port});
    const uint32_t states = tcpStates({TCP_ESTABLISHED, TCP_FIN_WAIT1, TCP_FIN_WAIT2, TCP_CLOSE_WAIT});
    std::map<uint16_t, DiagSocket> byClient;
    // A socket closed by its process waits out FIN_WAIT2 in the kernel's
    // time-wait table; where that is full (other work on the machine has
    // filled it), the kernel lets it go at once, and there is nothing left
    // to tell apart.
    const uint16_t closedPort = cases[2].clientPort;
    auto letGo = [&] {
        const auto now = timeWaitOverflows();
        return !byClient.contains(closedPort) && overflowsBefore && now && *now > *overflowsBefore;
    };
    auto settled = [&] {
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) {
            if (c.clientPort == closedPort && letGo()) return true;
            return byClient.contains(c.clientPort) && byClient[c.clientPort].State == c.state;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::vector<DiagSocket> listed;
        const auto r = made->dumpTcp(AF_INET, states, filter, listed);
        ASSERT_TRUE(r) << r.error();
        byClient.clear();
        for (const auto& s : listed) byClient[s.RemotePort] = s;
        if (settled() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool closedLetGo = letGo();
    for (const auto& c : cases) {
        if (c.clientPort == closedPort && closedLetGo) continue;
        ASSERT_TRUE(byClient.contains(c.clientPort)) << c.what;
        EXPECT_EQ(int{byClient[c.clientPort].State}, int{c.state}) << c.what;
        EXPECT_EQ(relayed(byClient[c.clientPort]), c.relayed) << c.what;
    }
    if (closedLetGo)
        GTEST_SKIP() << "the others checked; the kernel let the closed socket go at once: this network "
                        "namespace's time-wait table is full (TcpExtTCPTimeWaitOverflow grew)";
}

}  // namespace
}  // namespace quelvane
