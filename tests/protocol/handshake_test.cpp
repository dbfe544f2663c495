#include "protocol/handshake.hpp"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/handshake_bytes.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;

// The server end of the capture in progress, for peers that wait until the
// capture has read what they sent.
int serverFd = -1;
std::atomic<bool> captureEnded{false};

// Until the capture has read everything sent to it so far, or has ended.
void waitUntilRead() {
    int queued = 1;
    for (int i = 0; i < 5000 && !captureEnded && ::ioctl(serverFd, FIONREAD, &queued) == 0 && queued > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs the capture on the server end of a loopback pair while `client` plays
// the peer on its own thread.
template <typename Client>
Capture capture(Client client, std::chrono::steady_clock::duration timeout = 2s) {
    auto loop = newLoop();
    Pair pair = tcpPair();
    std::optional<Capture> c;
    Socket kept;  // open until the peer is done, as the relay would keep it
    serverFd = pair.local.fd;
    captureEnded = false;
    captureHandshake(adopt(*loop, pair.local), timeout, [&c, &kept](Socket s, Capture got) {
        captureEnded = true;
        kept = std::move(s);
        c = std::move(got);
    });
    std::jthread peer([&] { client(pair.peer); });
    loop->runFor(20s);
    peer.join();
    if (!c) throw std::runtime_error("the capture did not end in time");
    return std::move(*c);
}

std::string text(const Capture& c) { return c.Err ? c.Err->Text : ""; }

// A handshake in pieces gives the same address and bytes as in one write.
TEST(ParseHandshake, AssemblesPiecesAcrossReads) {
    const Bytes hs = handshake("play.example.com");
    Capture whole = capture([&](Fd& f) { sendAll(f.fd, hs); });
    Capture pieces = capture([&](Fd& f) {
        // Cuts inside the length, the version and the address: four reads.
        size_t cuts[] = {0, 1, 3, 10, hs.size()};
        for (int i = 0; i < 4; ++i) {
            sendAll(f.fd, hs.data() + cuts[i], cuts[i + 1] - cuts[i]);
            std::this_thread::sleep_for(30ms);
        }
    });
    for (const Capture* c : {&whole, &pieces}) {
        EXPECT_FALSE(c->Err) << text(*c);
        EXPECT_EQ(c->ServerAddress, "play.example.com");
        EXPECT_EQ(c->Raw, hs);
    }
}

TEST(ParseHandshake, KeepsTheNextPacketThatCameInTheSameWrite) {
    const Bytes hs = handshake("a.example");
    const Bytes both = append(hs, {0x01, 0x00});
    Capture c = capture([&](Fd& f) { sendAll(f.fd, both); });
    EXPECT_FALSE(c.Err);
    EXPECT_EQ(c.Raw, both);
}

// Every failure of the capture: its message and the raw bytes that go with it.
TEST(ParseHandshake, FailuresCarryTheirMessageAndBytes) {
    struct Case {
        const char* name;
        std::function<void(Fd&)> client;
        std::string message;
        Bytes raw;
    } cases[] = {
        {"other packet id",
         [](Fd& f) {
             sendAll(f.fd, Bytes{0x01, 0x7a});
         },
         "not handshake: pid=122",
         {0x01, 0x7a}},
        {"lone zero byte", [](Fd& f) { sendAll(f.fd, Bytes{0x00}); }, "packet id: varint: unexpected end", {0x00}},
        {"version too big",
         [](Fd& f) {
             sendAll(f.fd, Bytes{0x06, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80});
         },
         "protocol version: varint: too big",
         {0x06, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80}},
        {"close at once", [](Fd& f) { ::shutdown(f.fd, SHUT_WR); }, "read: end of stream", {}},
        {"three bytes then close",
         [](Fd& f) {
             int fd = f.fd;
             sendAll(fd, Bytes{0x10, 0x00, 0x01});
             std::this_thread::sleep_for(50ms);
             ::shutdown(fd, SHUT_WR);
         },
         "read after 3 bytes: end of stream",
         {0x10, 0x00, 0x01}},
        {"reset after bytes",
         [](Fd& f) {
             int fd = f.fd;
             sendAll(fd, Bytes{0x10, 0x00});
             std::this_thread::sleep_for(50ms);
             linger l{1, 0};
             ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
             f.reset();  // closing with a zero linger sends a reset
         },
         "read after 2 bytes: Connection reset by peer",
         {0x10, 0x00}},
    };
    for (auto& c : cases) {
        Capture got = capture(c.client);
        EXPECT_EQ(text(got), c.message) << c.name;
        EXPECT_EQ(got.Raw, c.raw) << c.name;
        EXPECT_TRUE(got.ServerAddress.empty()) << c.name;
    }
}

// Ten reads that never complete the address end the capture, each read
// counted once however many bytes it brought.
TEST(ParseHandshake, GivesUpAfterTenReads) {
    Bytes sent;
    Capture c = capture([&](Fd& f) {
        int fd = f.fd;
        // A 127-byte packet that never completes, one byte per read: each
        // byte is sent once the one before has been read.
        sendAll(fd, Bytes{0x7f});
        sent.push_back(0x7f);
        for (int i = 0; i < 12; ++i) {
            waitUntilRead();
            if (::send(fd, "\0", 1, MSG_NOSIGNAL) != 1) break;  // the capture has ended
            sent.push_back(0x00);
        }
    });
    EXPECT_EQ(text(c), "could not parse handshake after 10 bytes");
    EXPECT_EQ(c.Raw, Bytes(sent.begin(), sent.begin() + 10));
}

// One deadline covers the whole capture: a slow trickle does not renew it.
TEST(ParseHandshake, DeadlineIsForTheWholeCaptureNotPerRead) {
    auto start = std::chrono::steady_clock::now();
    Capture c = capture(
        [](Fd& f) {
            int fd = f.fd;
            sendAll(fd, Bytes{0x7f});
            for (int i = 0; i < 3; ++i) {
                std::this_thread::sleep_for(200ms);
                if (::send(fd, "\0", 1, MSG_NOSIGNAL) != 1) return;
            }
        },
        500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text(c).rfind("read after ", 0), 0u) << text(c);
    EXPECT_NE(text(c).find(": i/o timeout"), std::string::npos) << text(c);
    EXPECT_LT(took, 1500ms);
    EXPECT_GE(c.Raw.size(), 2u);
}

TEST(ParseHandshake, SilentClientTimesOutWithNoBytes) {
    Capture c = capture([](Fd&) {}, 300ms);
    EXPECT_EQ(text(c), "read: i/o timeout");
    EXPECT_TRUE(c.Raw.empty());
    ASSERT_TRUE(c.Err->Cause);
    EXPECT_EQ(c.Err->Cause->Code, std::errc::timed_out);
}

// Captures on one loop share its deadline list: each ends at its own
// deadline whatever the order they started in, and one that completes leaves
// the others' deadlines in place.
TEST(CaptureHandshake, DeadlinesOnOneLoopExpireInTheirOwnOrder) {
    auto loop = newLoop();
    Loop& io = *loop;
    const std::vector<std::chrono::milliseconds> timeouts{900ms, 300ms, 600ms, 5s};
    std::vector<Pair> pairs;
    for (size_t i = 0; i < timeouts.size(); ++i) pairs.push_back(tcpPair());
    std::vector<std::string> finished;  // "index:error", in the order they ended
    for (size_t i = 0; i < timeouts.size(); ++i)
        captureHandshake(adopt(io, pairs[i].local), timeouts[i], [&finished, i](Socket, Capture c) {
            finished.push_back(std::to_string(i) + ":" + (c.Err ? c.Err->Text : c.ServerAddress));
        });
    // The longest one is served in time.
    sendAll(pairs[3].peer.fd, handshake("late.example"));
    io.runFor(2s);
    EXPECT_EQ(finished, (std::vector<std::string>{"3:late.example", "1:read: i/o timeout", "2:read: i/o timeout",
                                                  "0:read: i/o timeout"}));
}

// A loop that is destroyed while clients wait frees their captures and closes
// their sockets.
TEST(CaptureHandshake, LoopShutdownClosesWaitingClients) {
    Pair pair = tcpPair();
    {
        auto loop = newLoop();
        bool called = false;
        captureHandshake(adopt(*loop, pair.local), 10s, [&called](Socket, Capture) { called = true; });
        loop->runFor(50ms);
        EXPECT_FALSE(called);
    }
    EXPECT_EQ(readToEnd(pair.peer.fd, 2s), "");
}

}  // namespace
}  // namespace quelvane
