#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "drain/connections.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;

constexpr std::string_view kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Rows as the kernel writes them: a listener (1001) with nothing queued, an
// established connection (1002), one still connecting (1003), a connection
// in TIME_WAIT (no socket any more) and one in CLOSE_WAIT (1004).
constexpr std::string_view kRows =
    "   0: 0100007F:63DD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1001 1 0\n"
    "   1: 0100007F:63DD 0100007F:D431 01 00000000:00000000 02:000AFC7E 00000000  1000        0 1002 1 0\n"
    "   2: 0100007F:D432 0100007F:63DE 02 00000001:00000000 01:00000064 00000000  1000        0 1003 1 0\n"
    "   3: 0100007F:63DD 0100007F:D433 06 00000000:00000000 03:00000F23 00000000     0        0 0 3 0\n"
    "   4: 0100007F:63DD 0100007F:D434 08 00000000:00000000 00:00000000 00000000  1000        0 1004 1 0\n";

// A listener (2001) with twelve connections waiting to be accepted; the
// connections themselves have no socket yet.
constexpr std::string_view kQueued =
    "   5: 0100007F:63DF 00000000:0000 0A 00000000:0000000C 00:00000000 00000000  1000        0 2001 13 0\n"
    "   6: 0100007F:63DF 0100007F:D440 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n";

// The same listener read again, one more connection waiting by then.
constexpr std::string_view kQueuedLater =
    "   5: 0100007F:63DF 00000000:0000 0A 00000000:0000000D 00:00000000 00000000  1000        0 2001 14 0\n";

// The established connection 1002 as tcp6 writes it.
constexpr std::string_view kRowsSix =
    "   0: 00000000000000000000000001000000:63DD 00000000000000000000000001000000:D431 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 1002 1 0\n";

std::string table(std::initializer_list<std::string_view> rows) {
    std::string t(kHeading);
    for (auto r : rows) t += r;
    return t;
}

// What counts in /proc/net/tcp and tcp6: the process's own connected
// sockets, each once however often the (not atomically written) tables list
// it, and the queues of its own listeners.
TEST(DrainConnections, CountsEachConnectionOfTheProcessOnce) {
    const std::unordered_set<unsigned long> all{1001, 1002, 1003, 1004, 2001};
    struct Case {
        const char* what;
        std::unordered_set<unsigned long> sockets;
        std::vector<std::string> tables;
        size_t open;
    } cases[] = {
        {"connected sockets count; an idle listener and TIME_WAIT do not", all, {table({kRows})}, 3},
        {"sockets of other processes do not count", {1002, 2001}, {table({kRows})}, 1},
        {"a listener counts the connections in its queue (hex)", all, {table({kQueued})}, 12},
        {"another process's listener's queue does not count", {1001, 1002}, {table({kQueued})}, 0},
        {"queued and connected together", all, {table({kRows, kQueued})}, 15},
        {"a row repeated in one table counts once", all, {table({kRows, kRows})}, 3},
        {"a socket in both tables counts once", all, {table({kRows}), table({kRowsSix})}, 3},
        {"a socket in the tcp6 table alone counts", all, {table({}), table({kRowsSix})}, 1},
        {"a listener listed twice counts its larger queue once", all, {table({kQueued, kQueuedLater})}, 13},
        {"no tables, or nothing but headings", all, {table({}), table({})}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> views(c.tables.begin(), c.tables.end());
        EXPECT_EQ(countConnections(c.sockets, views), c.open) << c.what;
    }
}

// An empty reading of a running process is believed only when the next one
// is empty too; that of a process that has ended at once.
TEST(DrainConnections, EmptyOnlyOnceTwoReadingsInARowAgree) {
    constexpr bool R = true, E = false;  // running, ended
    struct Case {
        const char* what;
        std::vector<Reading> readings;
        std::vector<bool> drained;
    } cases[] = {
        {"one empty reading", {{0, R}}, {false}},
        {"two empty readings", {{0, R}, {0, R}}, {false, true}},
        {"after connections, two empty readings", {{4, R}, {0, R}, {0, R}}, {false, false, true}},
        {"a connection between two empty readings", {{0, R}, {2, R}, {0, R}, {0, R}}, {false, false, false, true}},
        {"the process ends", {{2, R}, {0, E}}, {false, true}},
        {"ended from the start", {{0, E}}, {true}},
    };
    for (const auto& c : cases) {
        DrainCheck check;
        std::vector<bool> drained;
        for (const auto& r : c.readings) drained.push_back(check.drained(r));
        EXPECT_EQ(drained, c.drained) << c.what;
    }
}

// A process's own connections are counted from both ends, its listening
// socket is not, and they stop counting once closed.
TEST(DrainConnections, CountsTheProcesssOwnConnections) {
    const pid_t self = ::getpid();
    const auto reading = readConnections(self);
    ASSERT_TRUE(reading) << reading.error();
    const size_t before = reading->Open;
    {
        Listener listening;
        EXPECT_EQ(readConnections(self).value().Open, before);
        Pair pair = tcpPair();
        EXPECT_EQ(readConnections(self).value().Open, before + 2);
    }
    EXPECT_EQ(readConnections(self).value().Open, before);
}

// Connections that the process has not accepted yet count too, and once
// accepted they count as its socket instead, not twice.
TEST(DrainConnections, CountsConnectionsWaitingToBeAccepted) {
    const pid_t self = ::getpid();
    const size_t before = readConnections(self).value().Open;
    // The kernel queues the connection as it handles the client's last
    // handshake segment, which on loopback may be just after connect returns
    // (seconds after, on a loaded machine): read until it has, 30 s at most.
    auto settlesAt = [&](size_t want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        size_t n = readConnections(self).value().Open;
        while (n != want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            n = readConnections(self).value().Open;
        }
        return n;
    };
    {
        Listener listening;
        Fd first = connectTo(listening.port), second = connectTo(listening.port);
        // Two clients' ends and two connections in the queue.
        EXPECT_EQ(settlesAt(before + 4), before + 4);
        Fd accepted = listening.accept();
        ASSERT_GE(accepted.fd, 0);
        EXPECT_EQ(readConnections(self).value().Open, before + 4);
    }
    EXPECT_EQ(readConnections(self).value().Open, before);
}

// A process that has ended relays nothing and no longer runs, also while it
// is a zombie not yet waited for; processes are found by their command name.
TEST(DrainConnections, EndedProcessesAndProcessesByName) {
    EXPECT_EQ(readConnections(999999999).value().Open, 0u);
    EXPECT_FALSE(readConnections(999999999).value().Running);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    const auto zombie = readConnections(child);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(zombie) << zombie.error();
    EXPECT_EQ(zombie->Open, 0u);
    EXPECT_FALSE(zombie->Running);

    const auto self = readConnections(::getpid());
    ASSERT_TRUE(self) << self.error();
    EXPECT_TRUE(self->Running);

    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    const auto found = processesNamed(comm);
    EXPECT_NE(std::find(found.begin(), found.end(), ::getpid()), found.end());
    EXPECT_TRUE(processesNamed("no-such-command-here").empty());
}

}  // namespace
}  // namespace quelvane
