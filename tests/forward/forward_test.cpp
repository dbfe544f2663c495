#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "forward/forward.hpp"
#include "forward/relay.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The way to a backend keeps its deadline without a timer of its own: a
// backend that never answers costs the client its connection once the
// time-out has passed, and not before.
TEST(Forward, ABackendThatNeverAnswersClosesTheClientAtTheDeadline) {
    auto loop = newLoop();
    Loop& io = *loop;
    FullListener silent;
    const std::string address = silent.address();
    Pair client = tcpPair();
    forward(adopt(io, client.local), {'h', 'i'}, Routed{"client", address, false}, 300ms);
    const auto start = Clock::now();
    std::string got;
    std::jthread reader([&] { got = readToEnd(client.peer.fd, 5s); });
    io.runFor(3s);  // returns once the forward has ended: nothing else keeps the loop
    reader.join();
    const auto took = Clock::now() - start;
    EXPECT_EQ(got, "");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(relaysInProgress(), 0u);
}

// Connected, the captured bytes go first and the relay takes over.
TEST(Forward, ReplaysTheCaptureAndRelays) {
    auto loop = newLoop();
    Loop& io = *loop;
    Listener backend;
    Pair client = tcpPair();
    const std::string at = "127.0.0.1:" + std::to_string(backend.port);
    forward(adopt(io, client.local), {'h', 'i'}, Routed{"client", at, false});
    std::string atBackend, atClient;
    std::atomic<int> done{0};
    std::jthread server([&] {
        Fd conn = backend.accept();
        atBackend = readToEnd(conn.fd);
        sendAll(conn.fd, "reply", 5);
        ++done;
    });
    std::jthread player([&] {
        sendAll(client.peer.fd, " there", 6);
        ::shutdown(client.peer.fd, SHUT_WR);
        atClient = readToEnd(client.peer.fd);
        ++done;
    });
    for (auto until = Clock::now() + 5s; (done < 2 || relaysInProgress() > 0) && Clock::now() < until;)
        io.runFor(5ms);
    server.join();
    player.join();
    EXPECT_EQ(atBackend, "hi there");
    EXPECT_EQ(atClient, "reply");
}

// A client that resets right after its handshake, before the backend has
// even answered, still has every byte reach the backend, then the reset:
// whether the reset was read during the capture already or is still queued
// behind bytes that came after the handshake.
TEST(Forward, AClientsResetFollowsItsBytesToTheBackend) {
    for (bool readByCapture : {false, true}) {
        SCOPED_TRACE(readByCapture ? "reset read during the capture" : "reset queued behind more bytes");
        auto loop = newLoop();
        Loop& io = *loop;
        Listener backend;
        Pair client = tcpPair();
        const std::string more = readByCapture ? "" : " and goodbye";
        if (!more.empty()) sendAll(client.peer.fd, more.data(), more.size());
        ASSERT_TRUE(waitAcknowledged(client.peer.fd));
        resetNow(client.peer);
        if (readByCapture) {
            pollfd p{client.local.fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 2000), 1);
            char byte;
            ASSERT_EQ(::recv(client.local.fd, &byte, 1, 0), -1);
            ASSERT_EQ(errno, ECONNRESET);
        }
        forward(adopt(io, client.local), {'h', 'i'}, Routed{"client", backend.address(), false, readByCapture});
        Ending seen;
        std::atomic<bool> done{false};
        std::jthread server([&] {
            Fd conn = backend.accept();
            seen = readUntilEnd(conn.fd, 5s);
            done = true;
        });
        for (auto until = Clock::now() + 6s; (!done || relaysInProgress() > 0) && Clock::now() < until;)
            io.runFor(5ms);
        server.join();
        EXPECT_EQ(seen.Data, "hi" + more);
        EXPECT_EQ(seen.How, "reset");
        EXPECT_EQ(relaysInProgress(), 0u);
    }
}

// A replay that the backend does not take (it reads nothing for a while, and
// the way to it holds far less than the capture) ends at the dial's deadline
// with a reset to both peers. A client that resets meanwhile does not cut it
// short: once the backend reads, it gets every captured byte, then the
// reset. Either way nothing of the pair is left.
TEST(Forward, AReplayThatCannotFinishEndsBothWithAReset) {
    for (bool clientResets : {false, true}) {
        SCOPED_TRACE(clientResets ? "the client resets" : "the deadline passes");
        auto loop = newLoop();
        Loop& io = *loop;
        Pair client = tcpPair();
        // A backend that accepts and never reads, with a small window.
        Listener listening(4, 4096);
        const std::string at = listening.address();
        const auto start = Clock::now();
        // Far more than the backend's socket buffers can hold.
        forward(adopt(io, client.local), std::vector<uint8_t>(16 << 20, 'x'), Routed{"client", at, true},
                clientResets ? 5s : 300ms);
        struct {
            Fd peer;
        } backend;
        std::string clientEnd;
        Ending backendEnd;
        std::atomic<bool> ended{false};
        Clock::duration took{};
        std::jthread player([&] {
            if (!clientResets) return void(clientEnd = readUntilEnd(client.peer.fd, 5s).How);
            std::this_thread::sleep_for(100ms);
            resetNow(client.peer);
        });
        std::jthread server([&] {
            pollfd p{listening.sock.fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) == 1) backend.peer = listening.accept();
            // Reads nothing until the end must have come: reading would let
            // the replay through.
            std::this_thread::sleep_for(400ms);
            backendEnd = readUntilEnd(backend.peer.fd, 6s);
            took = Clock::now() - start;
            ended = true;
        });
        for (auto until = Clock::now() + 7s; !ended && Clock::now() < until;) io.runFor(5ms);
        player.join();
        server.join();
        EXPECT_EQ(backendEnd.How, "reset");
        if (clientResets) {
            EXPECT_EQ(backendEnd.Data.size(), size_t(16) << 20);
            EXPECT_LT(took, 4s);  // well before the 5 s deadline
        } else {
            EXPECT_EQ(clientEnd, "reset");
            EXPECT_GE(took, 250ms);
            EXPECT_LT(took, 3s);
        }
        EXPECT_EQ(relaysInProgress(), 0u);
    }
}

}  // namespace
}  // namespace quelvane
