#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "forward/pipes.hpp"
#include "forward/relay.hpp"
#include "server/loops.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;

size_t openDescriptors() {
    size_t n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor
}

// Sends from `fd` (made non-blocking) until nothing more is taken for 300 ms,
// or 10 s have passed: the relay behind it holds what it could not pass on.
void pushUntilFull(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string chunk(64 << 10, 'x');
    auto quietSince = std::chrono::steady_clock::now(), giveUp = quietSince + 10s;
    while (std::chrono::steady_clock::now() - quietSince < 300ms && std::chrono::steady_clock::now() < giveUp) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) quietSince = std::chrono::steady_clock::now();
        else std::this_thread::sleep_for(1ms);
    }
}

// Relays on a loop that runs on a thread of its own: the pair is made there.
void relayOn(Loop& loop, Pair& client, Pair& backend) {
    loop.postFromAnyThread([&loop, c = std::exchange(client.local.fd, -1), b = std::exchange(backend.local.fd, -1)] {
        Fd cf(c), bf(b);
        startRelay(adopt(loop, cf), adopt(loop, bf));
    });
}

// Loops started and stopped, as a test or a program does, leave no descriptor
// behind: the pipes a loop pooled after bulk transfers are closed with it, and
// so is the pipe of a pair that its end abandons mid-transfer, although the
// loop is destroyed by another thread than the one that ran it.
TEST(Loops, StartedAndStoppedTenTimesLeaveNoDescriptorsBehind) {
    const size_t baseline = openDescriptors();
    const std::string bulk(1 << 20, 'b');
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto made = Loops::create(2);
        ASSERT_TRUE(made) << made.error().Text;
        Loops& loops = **made;
        // On each loop: a pair that moves a megabyte each way and ends, and
        // one whose backend never reads.
        std::vector<Pair> ends;
        for (unsigned i = 0; i < loops.size(); ++i)
            for (int pair = 0; pair < 2; ++pair) {
                ends.push_back(tcpPair());
                ends.push_back(tcpPair());
                relayOn(loops.loop(i), ends[ends.size() - 2], ends.back());
            }
        std::jthread running([&] { loops.run(); });
        std::vector<std::jthread> peers;
        std::vector<std::string> got(ends.size());
        for (size_t k = 0; k < ends.size(); k += 4) {
            for (size_t side : {k, k + 1}) {
                const int fd = ends[side].peer.fd;
                peers.emplace_back([&bulk, fd] { sendAll(fd, bulk.data(), bulk.size()), ::shutdown(fd, SHUT_WR); });
                peers.emplace_back([&got, side, fd] { got[side] = readToEnd(fd); });
            }
            pushUntilFull(ends[k + 2].peer.fd);
        }
        peers.clear();  // joins: the transfers are over and their pairs have ended
        for (size_t k = 0; k < ends.size(); k += 4) {
            EXPECT_EQ(got[k].size(), bulk.size());
            EXPECT_EQ(got[k + 1].size(), bulk.size());
        }
        loops.stop();
        running.join();
        // Counted by the loop that took them, whichever thread asks: each
        // loop's stuck pair holds the pipe with the bytes its backend did
        // not take.
        for (unsigned i = 0; i < loops.size(); ++i) EXPECT_EQ(pipesInUse(loops.loop(i)), 1u) << "loop " << i;
        made->reset();  // on this thread: the stuck pairs are abandoned here
    }
    EXPECT_EQ(openDescriptors(), baseline);
}

}  // namespace
}  // namespace quelvane
