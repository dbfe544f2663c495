#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <thread>

#include "forward/routes.hpp"
#include "server/listener.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;

int intOption(int fd, int level, int name) {
    // Stays -1 if getsockopt fails, which matches none of the expected option values.
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

uint16_t localPort(int fd) {
    // sockaddr_storage has room for either family; ss_family then tells which port field to read.
    // The port is in network byte order, hence ntohs.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

Fd acceptOne(int listenFd) {
    // Waits at most five seconds, so a connection that does not arrive fails the caller's check
    // instead of blocking the test in accept4.
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return Fd();
    return Fd(::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

// Accepted sockets carry Nagle off and keep-alive 15 s/15 s/9 probes without
// a system call of their own: they inherit them from the listener.
TEST(OpenListener, AcceptedSocketsInheritTheConnectionOptions) {
    auto fd = openListener("127.0.0.1:0");
    ASSERT_TRUE(fd) << fd.error().Text;
    Fd listener(*fd);
    EXPECT_EQ(intOption(listener.fd, SOL_SOCKET, SO_REUSEADDR), 1);
    // The kernel completes the connection from the listen queue, so connecting and then accepting
    // on one thread does not deadlock.
    Fd client = connectTo(localPort(listener.fd));
    Fd accepted = acceptOne(listener.fd);
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(accepted.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(intOption(accepted.fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

// The wildcard host listens on every local address, IPv4 and IPv6 alike.
TEST(OpenListener, WildcardHostsListenDualStack) {
    for (const char* host : {"0.0.0.0", "", "::"}) {
        // An IPv6 host needs brackets to keep its colons apart from the port's: "::" becomes
        // "[::]:0", while the empty host becomes ":0".
        auto fd = openListener(std::string(host[0] == ':' ? "[::]" : host) + ":0");
        ASSERT_TRUE(fd) << host << ": " << fd.error().Text;
        Fd listener(*fd);
        uint16_t port = localPort(listener.fd);
        Fd v4 = connectTo(port);
        // Takes the IPv4 connection off the queue, so that the accept below can only be answered
        // by the IPv6 one.
        EXPECT_GE(acceptOne(listener.fd).fd, 0) << host;

        Fd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        // Where the IPv6 connect fails, as on a machine without an IPv6 loopback address, this
        // half is skipped.
        if (::connect(v6.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            EXPECT_GE(acceptOne(listener.fd).fd, 0) << host;
        }
    }
}

TEST(OpenListener, ReportsWhyItCannotListen) {
    // Holds a port for the whole test, so that the first row asks for one already in use.
    auto first = openListener("127.0.0.1:0");
    ASSERT_TRUE(first);
    Fd taken(*first);
    const std::string busy = "127.0.0.1:" + std::to_string(localPort(taken.fd));
    struct Case {
        std::string listen;
        std::string error;
    } cases[] = {
        {busy, "listen tcp " + busy + ": bind: Address already in use"},
        {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
        {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
        {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port"},
        {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        auto r = openListener(c.listen);
        ASSERT_FALSE(r) << c.listen;
        // Compares just the start of the text, so details may follow. In the row with an empty
        // port the doubled colon is the address's own colon followed by the message's separator.
        EXPECT_EQ(r.error().Text.rfind(c.error, 0), 0u) << c.listen << ": " << r.error().Text;
    }
}

// A listener accepted on by a number of loops that run on a thread of the
// test. Clients that send nothing are captures in progress: one socket each
// on their loop, besides the listening socket.
class AcceptingLoops : public ::testing::Test {
protected:
    void start(unsigned count) {
        auto fd = openListener("127.0.0.1:0");
        ASSERT_TRUE(fd) << fd.error().Text;
        listener = Fd(*fd);
        auto made = Loops::create(count);
        ASSERT_TRUE(made) << made.error().Text;
        loops = std::move(*made);
        auto started = Accepting::start(listener.fd, *loops, shared);
        ASSERT_TRUE(started) << started.error().Text;
        accepting = std::move(*started);
        running = std::jthread([this] { loops->run(); });
    }
    void TearDown() override {
        if (loops) loops->stop();
    }

    unsigned served(unsigned i) const { return loops->load(i) - 1; }
    unsigned servedInAll() const {
        unsigned n = 0;
        for (unsigned i = 0; i < loops->size(); ++i) n += served(i);
        return n;
    }
    // Waits (at most 5 s) until the loops serve n clients.
    bool serveAll(unsigned n) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (servedInAll() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return servedInAll() == n;
    }

    Config cfg;
    const RouteTable routes{cfg};
    const Shared shared{cfg, routes};
    Fd listener;
    std::unique_ptr<Loops> loops;
    std::unique_ptr<Accepting> accepting;
    std::vector<Fd> clients;
    std::jthread running;  // last: joined first, once TearDown has stopped the loops
};

// Every loop accepts; a loop that the kernel keeps waking while the others
// sleep passes connections on, so that they end up spread over the loops.
TEST_F(AcceptingLoops, ConnectionsArrivingOneByOneAreSpreadOverTheLoops) {
    ASSERT_NO_FATAL_FAILURE(start(2));
    for (unsigned n = 1; n <= 12; ++n) {
        clients.push_back(connectTo(localPort(listener.fd)));
        ASSERT_TRUE(serveAll(n));
    }
    EXPECT_GE(served(0), 4u);
    EXPECT_GE(served(1), 4u);
}

// Connections that arrive at once (eight bulk streams opened together) end
// up even over four loops: those already passed to a loop count for it
// before it has served them, so one loop is not taken for idle each time.
TEST_F(AcceptingLoops, ConnectionsArrivingTogetherAreSpreadEvenly) {
    ASSERT_NO_FATAL_FAILURE(start(4));
    for (int n = 0; n < 8; ++n) clients.push_back(connectTo(localPort(listener.fd)));
    ASSERT_TRUE(serveAll(8));
    // Two each; three where two loops accepted at the same moment.
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_GE(served(i), 1u) << "loop " << i;
        EXPECT_LE(served(i), 3u) << "loop " << i;
    }
}

}  // namespace
}  // namespace quelvane
