#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "forward/pipes.hpp"
#include "forward/relay.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;

std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A relay between two loopback pairs; the test plays the player (`player`)
// and the backend server (`server`) on their far ends and drives the loop
// on its own thread, so the loop's pipe pool is observable.
class RelayRig : public ::testing::TestWithParam<RelayMode> {
protected:
    std::unique_ptr<Loop> loop_ = newLoop();
    Loop& io = *loop_;
    Pair clientPair = tcpPair();
    Pair backendPair = tcpPair();
    Fd& player = clientPair.peer;
    Fd& server = backendPair.peer;

    void SetUp() override { startRelay(adopt(io, clientPair.local), adopt(io, backendPair.local), GetParam()); }

    // The relay has closed both sockets and freed its pair.
    static bool finished() { return relaysInProgress() == 0; }

    // A second pair on fresh connections, once the first has finished.
    void restart() {
        clientPair = tcpPair();
        backendPair = tcpPair();
        startRelay(adopt(io, clientPair.local), adopt(io, backendPair.local), GetParam());
    }

    // Sends from `fd` (made non-blocking) while the loop runs, until nothing
    // more is taken for 300 ms (or 10 s have passed); returns what was taken.
    std::string pushUntilFull(int fd, unsigned seed) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::string chunk = pattern(64 << 10, seed);
        std::string sent;
        auto quietSince = std::chrono::steady_clock::now(), giveUp = quietSince + 10s;
        while (std::chrono::steady_clock::now() - quietSince < 300ms && std::chrono::steady_clock::now() < giveUp) {
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent.append(chunk, 0, static_cast<size_t>(n));
                quietSince = std::chrono::steady_clock::now();
            }
            io.runFor(1ms);
        }
        return sent;
    }

    // Runs the loop until `done` holds or the limit passes; true if it held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) io.runFor(5ms);
        return done();
    }
};

TEST_P(RelayRig, MovesMegabytesBothWaysUnchanged) {
    const std::string up = pattern(8 << 20, 1), down = pattern(6 << 20, 2);
    std::string gotUp, gotDown;
    std::atomic<int> peersDone{0};
    std::jthread playerSend([&] { sendAll(player.fd, up.data(), up.size()), ::shutdown(player.fd, SHUT_WR); });
    std::jthread serverSend([&] { sendAll(server.fd, down.data(), down.size()), ::shutdown(server.fd, SHUT_WR); });
    std::jthread playerRead([&] { gotDown = readToEnd(player.fd), ++peersDone; });
    std::jthread serverRead([&] { gotUp = readToEnd(server.fd), ++peersDone; });
    ASSERT_TRUE(runUntil([&] { return finished() && peersDone == 2; }));
    EXPECT_TRUE(gotUp == up) << "upload differs, " << gotUp.size() << " bytes";
    EXPECT_TRUE(gotDown == down) << "download differs, " << gotDown.size() << " bytes";
    EXPECT_EQ(pipesInUse(io), 0u);
}

// Half-closes are passed on and do not by themselves end the other direction:
// a reply sent after the request's end of stream still arrives in full.
TEST_P(RelayRig, HalfCloseKeepsTheOtherDirectionOpen) {
    std::string request, reply;
    std::jthread serverSide([&] {
        request = readToEnd(server.fd);  // ends when the player's end of stream arrives
        std::this_thread::sleep_for(50ms);
        sendAll(server.fd, "reply after the request ended", 29);
        ::shutdown(server.fd, SHUT_WR);
    });
    std::jthread playerSide([&] {
        sendAll(player.fd, "request", 7);
        ::shutdown(player.fd, SHUT_WR);
        reply = readToEnd(player.fd);
    });
    ASSERT_TRUE(runUntil([&] { return finished(); }));
    serverSide.join();
    playerSide.join();
    EXPECT_EQ(request, "request");
    EXPECT_EQ(reply, "reply after the request ended");
}

TEST_P(RelayRig, BackendEndingFirstStillTakesTheClientsLaterBytes) {
    std::string toPlayer, toServer;
    std::jthread serverSide([&] {
        sendAll(server.fd, "bye", 3);
        ::shutdown(server.fd, SHUT_WR);
        toServer = readToEnd(server.fd);
    });
    std::jthread playerSide([&] {
        toPlayer = readToEnd(player.fd);
        sendAll(player.fd, "late words", 10);
        ::shutdown(player.fd, SHUT_WR);
    });
    ASSERT_TRUE(runUntil([&] { return finished(); }));
    serverSide.join();
    playerSide.join();
    EXPECT_EQ(toPlayer, "bye");
    EXPECT_EQ(toServer, "late words");
}

// A reset on one side ends the relay at once, although the other side is
// quiet and never closes.
TEST_P(RelayRig, ResetEndsBothDirectionsAtOnce) {
    sendAll(player.fd, "x", 1);
    ASSERT_TRUE(runUntil([&] { return readable(server.fd) && pipesInUse(io) == 0; }, 2s));
    linger zero{1, 0};
    ::setsockopt(player.fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
    player.reset();
    EXPECT_TRUE(runUntil([&] { return finished(); }, 2s));
    EXPECT_EQ(pipesInUse(io), 0u);
}

// A client that half-closed and then resets ends the pair even though its
// backend stays quiet: the ended direction's source is still watched.
TEST_P(RelayRig, ResetAfterHalfCloseEndsThePair) {
    ::shutdown(player.fd, SHUT_WR);
    ASSERT_TRUE(runUntil([&] { return readable(server.fd); }, 2s));
    char byte;
    ASSERT_EQ(::recv(server.fd, &byte, 1, 0), 0);  // the end of stream was passed on
    io.runFor(20ms);
    EXPECT_FALSE(finished());
    linger zero{1, 0};
    ::setsockopt(player.fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
    player.reset();
    EXPECT_TRUE(runUntil([&] { return finished(); }, 2s));
}

// Urgent data is dropped, as a reader without SO_OOBINLINE never sees it,
// and every ordinary byte after it still arrives, in order. splice stops at
// the urgent mark while the socket stays readable; a relay that waited again
// there would spin and never move the rest.
TEST_P(RelayRig, UrgentByteNeitherStallsNorEndsTheStream) {
    const std::string before = pattern(1 << 20, 4), after = pattern(256 << 10, 5);
    std::string got;
    std::atomic<bool> read{false};
    std::jthread serverRead([&] { got = readToEnd(server.fd), read = true; });
    std::jthread playerSend([&] {
        sendAll(player.fd, before.data(), before.size());
        ::send(player.fd, "!", 1, MSG_OOB | MSG_NOSIGNAL);
        sendAll(player.fd, after.data(), after.size());
        ::shutdown(player.fd, SHUT_WR);
    });
    ASSERT_TRUE(runUntil([&] { return read.load(); }));
    EXPECT_EQ(got.size(), before.size() + after.size());
    EXPECT_TRUE(got == before + after) << "the bytes around the urgent byte differ";
}

// A reset on either side reaches the other peer as a reset, never as an
// orderly end: a stream cut short must not look complete.
TEST_P(RelayRig, ResetIsPassedOnAsAReset) {
    for (bool playerResets : {true, false}) {
        SCOPED_TRACE(playerResets ? "player resets" : "server resets");
        if (!playerResets) restart();
        Fd& resetter = playerResets ? player : server;
        Fd& other = playerResets ? server : player;
        const std::string data = pattern(2 << 20, 6);
        sendAll(resetter.fd, data.data(), data.size());
        linger zero{1, 0};
        ::setsockopt(resetter.fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
        resetter.reset();
        std::atomic<int> outcome{1};  // 0: orderly end, -errno: failure
        std::jthread otherRead([&] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::recv(other.fd, buf, sizeof buf, 0);
                if (n > 0) continue;
                outcome = n == 0 ? 0 : -errno;
                return;
            }
        });
        ASSERT_TRUE(runUntil([&] { return finished() && outcome != 1; }));
        otherRead.join();
        EXPECT_EQ(outcome, -ECONNRESET);
    }
}

// A reset of a socket that nobody is reading, because its direction waits
// for a full destination, still ends the pair at once.
TEST_P(RelayRig, ResetWhileWaitingForAFullDestinationEndsThePair) {
    for (bool playerPushes : {true, false}) {
        SCOPED_TRACE(playerPushes ? "player pushes, server does not read" : "server pushes, player does not read");
        if (!playerPushes) restart();
        Fd& pusher = playerPushes ? player : server;
        pushUntilFull(pusher.fd, 7);
        ASSERT_FALSE(finished());
        linger zero{1, 0};
        ::setsockopt(pusher.fd, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
        pusher.reset();
        EXPECT_TRUE(runUntil([&] { return finished(); }, 1s));
    }
}

// A backend that does not read stops the relay from reading the client:
// what the client can push is bounded by socket buffers, not by the relay.
TEST_P(RelayRig, FullDestinationStopsReadingTheSource) {
    const std::string sent = pushUntilFull(player.fd, 3);
    EXPECT_LT(sent.size(), size_t(64) << 20) << "the relay kept reading a source whose destination is full";
    EXPECT_LE(pipesInUse(io), 1u);

    // Once the backend reads, everything arrives in order.
    ::shutdown(player.fd, SHUT_WR);
    std::string got;
    std::atomic<bool> read{false};
    std::jthread serverRead([&] { got = readToEnd(server.fd), read = true; });
    ASSERT_TRUE(runUntil([&] { return pipesInUse(io) == 0 && read; }));
    serverRead.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// A pair that has gone quiet holds no pipe and no buffer.
TEST_P(RelayRig, IdlePairHoldsNoPipe) {
    for (int i = 0; i < 3; ++i) {
        sendAll(player.fd, "ping", 4);
        sendAll(server.fd, "pong", 4);
        ASSERT_TRUE(runUntil([&] { return readable(server.fd) && readable(player.fd) && pipesInUse(io) == 0; }, 2s));
        char buf[4];
        ASSERT_EQ(::recv(server.fd, buf, 4, MSG_WAITALL), 4);
        ASSERT_EQ(::recv(player.fd, buf, 4, MSG_WAITALL), 4);
    }
    io.runFor(50ms);
    EXPECT_FALSE(finished());
    EXPECT_EQ(pipesInUse(io), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayRig, ::testing::Values(RelayMode::Splice, RelayMode::Copy),
                         [](const auto& info) { return info.param == RelayMode::Splice ? "Splice" : "Copy"; });

}  // namespace
}  // namespace quelvane
