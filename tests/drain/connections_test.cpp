#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "drain/connections.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;

// Entries of /proc/net/tcp count unless they listen or have no socket (a
// connection in TIME_WAIT belongs to no process any more).
TEST(DrainConnections, TableEntriesThatCount) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:63DD 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1001 1 0\n"
        "   1: 0100007F:63DD 0100007F:D431 01 00000000:00000000 02:000AFC7E 00000000  1000        0 1002 1 0\n"
        "   2: 0100007F:D432 0100007F:63DE 02 00000001:00000000 01:00000064 00000000  1000        0 1003 1 0\n"
        "   3: 0100007F:63DD 0100007F:D433 06 00000000:00000000 03:00000F23 00000000     0        0 0 3 0\n"
        "   4: 0100007F:63DD 0100007F:D434 08 00000000:00000000 00:00000000 00000000  1000        0 1004 1 0\n";
    EXPECT_EQ(connectedInodes(table), (std::vector<unsigned long>{1002, 1003, 1004}));
    EXPECT_TRUE(connectedInodes("").empty());
}

// A process's own connections are counted from both ends, its listening
// socket is not, and they stop counting once closed.
TEST(DrainConnections, CountsTheProcesssOwnConnections) {
    const pid_t self = ::getpid();
    const auto before = openConnections(self);
    ASSERT_TRUE(before) << before.error();
    {
        Listener listening;
        EXPECT_EQ(openConnections(self).value(), *before);
        Pair pair = tcpPair();
        EXPECT_EQ(openConnections(self).value(), *before + 2);
    }
    EXPECT_EQ(openConnections(self).value(), *before);
}

// A process that has ended relays nothing, and processes are found by
// their command name.
TEST(DrainConnections, EndedProcessesAndProcessesByName) {
    EXPECT_EQ(openConnections(999999999).value(), 0u);
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    const auto found = processesNamed(comm);
    EXPECT_NE(std::find(found.begin(), found.end(), ::getpid()), found.end());
    EXPECT_TRUE(processesNamed("no-such-command-here").empty());
}

}  // namespace
}  // namespace quelvane
