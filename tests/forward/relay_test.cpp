#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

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
    // How long a failed side's last bytes may take: short, so that a peer
    // that never takes them ends a test soon.
    static constexpr std::chrono::milliseconds kGrace{1500};

    std::unique_ptr<Loop> loop_ = newLoop();
    Loop& io = *loop_;
    Pair clientPair = tcpPair();
    Pair backendPair = tcpPair();
    Fd& player = clientPair.peer;
    Fd& server = backendPair.peer;

    void SetUp() override { startRelay(adopt(io, clientPair.local), adopt(io, backendPair.local), {.Mode = GetParam(), .Grace = kGrace}); }

    // The relay has closed both sockets and freed its pair.
    static bool finished() { return relaysInProgress() == 0; }

    // A second pair on fresh connections, once the first has finished.
    void restart() {
        clientPair = tcpPair();
        backendPair = tcpPair();
        startRelay(adopt(io, clientPair.local), adopt(io, backendPair.local), {.Mode = GetParam(), .Grace = kGrace});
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
// orderly end, and only after every byte that the resetting side sent
// before it, also when the bytes and the reset arrive together: a kicked
// player still reads why. The last bytes are small (copied) or large
// (spliced, after reads that fill the relay's buffer).
TEST_P(RelayRig, LastBytesBeforeAResetArriveThenTheReset) {
    const std::string bulk = pattern(1 << 20, 6);
    bool first = true;
    for (bool playerResets : {true, false})
        for (size_t last : {size_t{100}, size_t{48} << 10}) {
            SCOPED_TRACE(std::string(playerResets ? "player" : "server") + " resets after " + std::to_string(last) +
                         " bytes");
            if (!std::exchange(first, false)) restart();
            Fd& resetter = playerResets ? player : server;
            Fd& other = playerResets ? server : player;
            const std::string tail = pattern(last, 7);
            Ending seen;
            std::atomic<bool> ended{false};
            std::jthread otherRead([&] { seen = readUntilEnd(other.fd), ended = true; });
            // A transfer first, through the running relay.
            std::atomic<bool> bulkSent{false};
            std::jthread bulkSend([&] { sendAll(resetter.fd, bulk.data(), bulk.size()), bulkSent = true; });
            ASSERT_TRUE(runUntil([&] { return bulkSent && waitAcknowledged(resetter.fd, 0ms) && pipesInUse(io) == 0; }));
            bulkSend.join();
            io.runFor(20ms);
            // Then the last bytes and the reset, while the loop is not
            // looking: both wait in the relay's socket for the same event.
            sendAll(resetter.fd, tail.data(), tail.size());
            ASSERT_TRUE(waitAcknowledged(resetter.fd));
            resetNow(resetter);
            ASSERT_TRUE(runUntil([&] { return finished() && ended; }));
            otherRead.join();
            EXPECT_EQ(seen.How, "reset");
            EXPECT_EQ(seen.Data.size(), bulk.size() + tail.size());
            EXPECT_TRUE(seen.Data == bulk + tail) << "the bytes before the reset differ";
            EXPECT_EQ(pipesInUse(io), 0u);
        }
}

// A reset of a side whose direction waits for a full destination: what the
// relay had read from it still reaches that destination once it reads, in
// order, and then the reset; a destination that never reads is reset once
// the grace has passed.
TEST_P(RelayRig, ResetWhileWaitingForAFullDestinationPassesTheRestOn) {
    bool first = true;
    for (bool destinationReads : {true, false})
        for (bool playerPushes : {true, false}) {
            SCOPED_TRACE(std::string(playerPushes ? "player pushes" : "server pushes") +
                         (destinationReads ? ", the other reads later" : ", the other never reads"));
            if (!std::exchange(first, false)) restart();
            Fd& pusher = playerPushes ? player : server;
            Fd& destination = playerPushes ? server : player;
            const std::string sent = pushUntilFull(pusher.fd, 7);
            ASSERT_FALSE(finished());
            // What the pusher's own reset discards never reached the relay.
            int unacknowledged = 0;
            ::ioctl(pusher.fd, SIOCOUTQ, &unacknowledged);
            resetNow(pusher);
            const auto resetAt = std::chrono::steady_clock::now();
            if (!destinationReads) {
                ASSERT_TRUE(runUntil([&] { return finished(); }, kGrace + 5s));
                EXPECT_GE(std::chrono::steady_clock::now() - resetAt, kGrace - 100ms);
                EXPECT_EQ(readUntilEnd(destination.fd, 2s).How, "reset");
                continue;
            }
            io.runFor(100ms);
            Ending seen;
            std::atomic<bool> ended{false};
            std::jthread read([&] { seen = readUntilEnd(destination.fd), ended = true; });
            ASSERT_TRUE(runUntil([&] { return finished() && ended; }));
            read.join();
            EXPECT_EQ(seen.How, "reset");
            EXPECT_GE(seen.Data.size(), sent.size() - static_cast<size_t>(unacknowledged));
            EXPECT_TRUE(sent.compare(0, seen.Data.size(), seen.Data) == 0) << "what arrived is not what was sent";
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
