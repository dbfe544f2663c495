#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quelvane
