#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "forward/dial.hpp"
#include "names/resolver.hpp"
#include "support/fake_dns.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Dialed {
    bool ok = false;
    std::string error;
    int noDelay = -1, keepAlive = -1, idle = -1, interval = -1, probes = -1;
    Clock::duration took{};
};

int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

// Dials on a fresh loop, bounded by `timeout` as its owner bounds it.
struct Harness final : DialOwner, Deadline {
    Loop& loop;
    Dial dial;
    std::optional<std::expected<Socket, Error>> result;
    explicit Harness(Loop& l) : loop(l), dial(l, *this) {}
    ~Harness() { loop.disarm(*this); }
    void dialed(std::expected<Socket, Error> r) override {
        loop.disarm(*this);
        result = std::move(r);
    }
    void dropDial() noexcept override {}
    void expire() override { dial.deadlinePassed(); }
};

Dialed outcome(std::expected<Socket, Error>& r, Clock::time_point start) {
    Dialed d;
    d.took = Clock::now() - start;
    if (!r) {
        d.error = r.error().Text;
        return d;
    }
    int fd = r->native_handle();
    d.ok = true;
    d.noDelay = intOption(fd, IPPROTO_TCP, TCP_NODELAY);
    d.keepAlive = intOption(fd, SOL_SOCKET, SO_KEEPALIVE);
    d.idle = intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE);
    d.interval = intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL);
    d.probes = intOption(fd, IPPROTO_TCP, TCP_KEEPCNT);
    return d;
}

Dialed dial(const std::string& address, Clock::duration timeout = 5s) {
    auto loop = newLoop();
    Harness h(*loop);
    const auto start = Clock::now();
    loop->arm(h, start + timeout);
    h.dial.start(address, start + timeout);
    loop->runFor(20s);
    if (!h.result) throw std::runtime_error("the dial did not end in time");
    return outcome(*h.result, start);
}

std::string refusedPort() {
    Listener l;  // closed at the end of scope: its port then refuses
    return std::to_string(l.port);
}

TEST(Dial, ConnectsToAnAddressWithTheServiceSocketOptions) {
    Listener backend;
    Dialed d = dial("127.0.0.1:" + std::to_string(backend.port));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.noDelay, 1);
    EXPECT_EQ(d.keepAlive, 1);
    EXPECT_EQ(d.idle, 15);
    EXPECT_EQ(d.interval, 15);
    EXPECT_EQ(d.probes, 9);
}

TEST(Dial, ReportsWhyAnAddressCannotBeDialled) {
    struct Case {
        std::string address;
        std::string error;
    } cases[] = {
        {"127.0.0.1:" + refusedPort(), "connect 127.0.0.1:"},
        {"127.0.0.1", "address 127.0.0.1: missing port in address"},
        {"127.0.0.1:http", "address 127.0.0.1:http: invalid port"},
        {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
        {"::1:80", "too many colons"},
    };
    for (const auto& c : cases) {
        Dialed d = dial(c.address);
        EXPECT_FALSE(d.ok) << c.address;
        EXPECT_NE(d.error.find(c.error), std::string::npos) << c.address << ": " << d.error;
    }
    EXPECT_NE(dial(cases[0].address).error.find("Connection refused"), std::string::npos);
}

// A listener whose queue is full drops new handshakes, so a connect hangs
// until the dial's limit.
TEST(Dial, GivesUpAtTheTimeLimit) {
    FullListener full;
    Dialed d = dial(full.address(), 400ms);
    EXPECT_FALSE(d.ok);
    EXPECT_NE(d.error.find("i/o timeout"), std::string::npos) << d.error;
    EXPECT_GE(d.took, 350ms);
    EXPECT_LT(d.took, 1500ms);
}

TEST(Dial, ResolvesNamesFromTheHostsFile) {
    Listener backend;
    Dialed d = dial("localhost:" + std::to_string(backend.port));
    EXPECT_TRUE(d.ok) << d.error;
}

// Names go to a fake name server on loopback: the tests never leave the machine.
class DialByName : public ::testing::Test {
protected:
    static inline Listener backend;
    static inline FakeDns dns{{
        {"v4.test", {{"127.0.0.1"}, {}}},
        {"both.test", {{"127.0.0.1"}, {"::1"}}},
        {"silent.test", {{}, {}, true}},
    }};
    void SetUp() override { setNameServers(dns.address()); }
    void TearDown() override { setNameServers(""); }
    std::string at(const char* name) { return std::string(name) + ":" + std::to_string(backend.port); }
};

TEST_F(DialByName, ConnectsToTheAddressTheNameHas) {
    Dialed d = dial(at("v4.test"));
    EXPECT_TRUE(d.ok) << d.error;
}

// ::1 refuses (nothing listens there), so the IPv4 address is tried at once
// instead of after the 300 ms head start.
TEST_F(DialByName, FallsBackToTheOtherFamilyWhenTheFirstFails) {
    Dialed d = dial(at("both.test"));
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_LT(d.took, 300ms);
}

// The same port on ::1 hangs (its queue is full) while 127.0.0.1 accepts: the
// IPv4 attempt starts after its 300 ms head start and wins.
TEST_F(DialByName, SecondFamilyStartsAfterTheHeadStart) {
    Fd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(backend.port);
    int one = 1;
    ::setsockopt(v6.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(v6.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_EQ(::listen(v6.fd, 0), 0);
    std::vector<Fd> fillers;
    for (int i = 0; i < 3; ++i) {
        Fd f(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(f.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(std::move(f));
    }
    std::this_thread::sleep_for(50ms);
    Dialed d = dial(at("both.test"));
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_GE(d.took, 300ms);
    EXPECT_LT(d.took, 1s);
}

// The first family fails before the second has even begun to wait for its
// head start (a broadcast address is refused inside connect itself): the
// second family must start at once, not after the head start.
TEST(Dialer, SecondFamilyStartsAtOnceWhenTheFirstFailsImmediately) {
    Listener backend;
    std::vector<Endpoint> eps{*Endpoint::fromLiteral("127.255.255.255", backend.port),
                              *Endpoint::fromLiteral("::ffff:127.0.0.1", backend.port)};
    auto loop = newLoop();  // outlives the socket dialed
    struct Owner final : DialOwner {
        std::optional<std::expected<Socket, Error>> result;
        void dialed(std::expected<Socket, Error> r) override { result = std::move(r); }
        void dropDial() noexcept override {}
    } owner;
    Dialer dialer(*loop, owner);
    const auto start = Clock::now();
    dialer.start(std::move(eps), start + 10s, 5s);
    loop->runFor(20s);
    ASSERT_TRUE(owner.result);
    Dialed d = outcome(*owner.result, start);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_LT(d.took, 2s) << "the second family waited out its head start";
}

TEST_F(DialByName, UnknownNameFailsWithTheResolversReason) {
    Dialed d = dial(at("nosuch.test"));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "lookup nosuch.test: Domain name not found");
}

// A name server that never answers cannot hold a dial past its limit.
TEST_F(DialByName, SilentNameServerIsBoundedByTheDialLimit) {
    Dialed d = dial(at("silent.test"), 500ms);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "lookup silent.test: i/o timeout");
    EXPECT_LT(d.took, 1500ms);
}

}  // namespace
}  // namespace quelvane
