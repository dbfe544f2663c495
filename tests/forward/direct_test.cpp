#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "forward/direct.hpp"
#include "forward/relay.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener whose queue is full: connects to it neither succeed nor fail.
struct FullListener {
    Fd sock;
    asio::ip::tcp::endpoint endpoint;
    std::vector<Fd> fillers;
    FullListener() {
        sock = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(sock.fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&a), &len);
        endpoint = {asio::ip::make_address_v4("127.0.0.1"), ntohs(a.sin_port)};
        for (int i = 0; i < 3; ++i) {
            Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            ::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(std::move(f));
        }
        std::this_thread::sleep_for(50ms);
    }
};

// The way to a literal backend keeps its deadline without a timer of its
// own: a backend that never answers costs the client its connection once the
// time-out has passed, and not before.
TEST(ForwardDirect, ABackendThatNeverAnswersClosesTheClientAtTheDeadline) {
    asio::io_context io(1);
    FullListener silent;
    Pair client = tcpPair();
    forwardDirect(adopt(io, client.local), {'h', 'i'}, Routed{"client", "silent", false}, silent.endpoint, 300ms);
    const auto start = Clock::now();
    std::string got;
    std::jthread reader([&] { got = readToEnd(client.peer.fd, 5s); });
    io.run_for(3s);  // returns once the forward has ended: nothing else keeps the loop
    reader.join();
    const auto took = Clock::now() - start;
    EXPECT_EQ(got, "");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(relaysInProgress(), 0u);
}

// Connected, the captured bytes go first and the relay takes over.
TEST(ForwardDirect, ReplaysTheCaptureAndRelays) {
    asio::io_context io(1);
    Listener backend;
    Pair client = tcpPair();
    const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), backend.port);
    forwardDirect(adopt(io, client.local), {'h', 'i'}, Routed{"client", "backend", false}, at);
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
    // The loop's deadline timer outlives the connect: run until both ends are done.
    for (auto until = Clock::now() + 5s; (done < 2 || relaysInProgress() > 0) && Clock::now() < until;)
        io.run_for(5ms);
    server.join();
    player.join();
    EXPECT_EQ(atBackend, "hi there");
    EXPECT_EQ(atClient, "reply");
}

// How the peer of `fd` ended its stream, read within `timeout`: "eof",
// "reset" or "timeout" (bytes before it are skipped).
std::string endOf(int fd, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "timeout";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return "eof";
        if (n < 0) return errno == ECONNRESET ? "reset" : "error";
    }
}

// A replay that the backend does not take (it reads nothing, and the way to
// it holds far less than the capture) ends at the dial's deadline, or at
// once when the client resets meanwhile; either way both peers see a reset
// and nothing of the pair is left.
TEST(ForwardDirect, AReplayThatCannotFinishEndsBothWithAReset) {
    for (bool clientResets : {false, true}) {
        SCOPED_TRACE(clientResets ? "the client resets" : "the deadline passes");
        asio::io_context io(1);
        Pair client = tcpPair(), backend = tcpPair();
        const int small = 4096;
        ::setsockopt(backend.local.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(backend.peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const auto start = Clock::now();
        const auto deadline = start + (clientResets ? 5s : 300ms);
        forwardDialed(adopt(io, client.local), std::vector<uint8_t>(1 << 20, 'x'), Routed{"client", "backend", true},
                      adopt(io, backend.local), deadline);
        std::string clientEnd, backendEnd;
        std::atomic<bool> ended{false};
        Clock::duration took{};
        std::jthread player([&] {
            if (!clientResets) return void(clientEnd = endOf(client.peer.fd, 5s));
            std::this_thread::sleep_for(100ms);
            linger reset{1, 0};
            ::setsockopt(client.peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            client.peer.reset();
        });
        std::jthread server([&] {
            backendEnd = endOf(backend.peer.fd, 6s);
            took = Clock::now() - start;
            ended = true;
        });
        // The loop's deadline timer may outlive the forward: run until the
        // backend has seen its end.
        for (auto until = Clock::now() + 7s; !ended && Clock::now() < until;) io.run_for(5ms);
        player.join();
        server.join();
        EXPECT_EQ(backendEnd, "reset");
        if (clientResets) {
            EXPECT_LT(took, 2s);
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
