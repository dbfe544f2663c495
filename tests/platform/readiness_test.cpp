#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "platform/socket.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace quelvane::test;
using namespace std::chrono_literals;

// Takes a socket's events and, on the first one, closes its partner's
// socket; records every event.
struct Closer : ReadySink {
    Socket* partner = nullptr;
    std::vector<Events> events;
    void onReady(int, Events e) override {
        events.push_back(e);
        if (partner) partner->close();
    }
};

// Two adopted sockets whose sinks each close the other socket on hearing
// first.
struct ClosingPair {
    Pair a = tcpPair(), b = tcpPair();
    Socket sa, sb;
    Closer ca, cb;
    explicit ClosingPair(asio::io_context& io) : sa(adopt(io, a.local)), sb(adopt(io, b.local)) {
        ca.partner = &sb;
        cb.partner = &sa;
        sa.setSink(&ca);
        sb.setSink(&cb);
    }
    size_t heard() const { return ca.events.size() + cb.events.size(); }
};

// Two sockets become readable in the same turn of the loop, and whichever
// hears first closes the other: the other's event, collected already, must
// reach nobody (under AddressSanitizer a freed watch would show here), and
// the loop must not hand it to a socket made afterwards.
TEST(Readiness, AnEventCollectedForASocketClosedMeanwhileReachesNobody) {
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    ClosingPair first(io);
    io.poll();  // the events of joining the set (writable)
    ASSERT_FALSE(first.sa.is_open() && first.sb.is_open());
    EXPECT_EQ(first.heard(), 1u);

    // The same once a new socket may have taken the closed one's place.
    ClosingPair second(io);
    sendAll(second.a.peer.fd, "x", 1);
    sendAll(second.b.peer.fd, "y", 1);
    io.restart();
    io.poll();
    EXPECT_EQ(second.heard(), 1u);
    EXPECT_EQ(first.heard(), 1u);
}

// A sink whose work fails by an exception (out of memory) is dropped, and the
// failure reaches the loop, which logs it.
TEST(Readiness, ASinkWhoseWorkFailsIsDroppedAndTheLoopHearsOfIt) {
    struct Failing : ReadySink {
        bool dropped = false;
        void onReady(int, Events) override { throw std::bad_alloc(); }
        void drop() noexcept override { dropped = true; }
    } sink;
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    Pair p = tcpPair();
    Socket s = adopt(io, p.local);
    s.setSink(&sink);
    EXPECT_THROW(io.poll(), std::bad_alloc);  // the event of joining the set
    EXPECT_TRUE(sink.dropped);
}

// Work on an object's behalf may start more work on its behalf (a relay
// started from within an event): a failure deep inside drops the object once,
// and a guard around work that freed the object drops nothing.
TEST(Droppable, NestedGuardsDropOnceAndNeverAFreedObject) {
    struct Counted : Droppable {
        int drops = 0;
        void drop() noexcept override { ++drops; }
    };
    Counted twice;
    EXPECT_THROW(Droppable::guard(twice, [&] { Droppable::guard(twice, [] { throw std::bad_alloc(); }); }),
                 std::bad_alloc);
    EXPECT_EQ(twice.drops, 1);

    struct Freed final : Droppable {
        int* drops;
        explicit Freed(int* d) : drops(d) {}
        void drop() noexcept override { ++*drops; }
        // Out of line: the compiler need not follow the object past its end.
        [[gnu::noinline]] static void destroy(Freed* f) { delete f; }
    };
    int drops = 0;
    auto* freed = new Freed(&drops);
    EXPECT_THROW(Droppable::guard(*freed,
                                  [&] {
                                      Droppable::guard(*freed, [] {});
                                      Freed::destroy(freed);
                                      throw std::bad_alloc();
                                  }),
                 std::bad_alloc);
    EXPECT_EQ(drops, 0);
}

// Readiness is edge-triggered: an owner that marks input used only when a
// read found the socket drained hears of every later byte, and of the end of
// the stream after a short read that left it queued.
TEST(Readiness, ShortReadsDrainUnlessTheStreamHasEnded) {
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    Pair p = tcpPair();
    Socket s = adopt(io, p.local);
    Closer sink;
    s.setSink(&sink);
    auto turn = [&] {
        io.restart();
        io.run_for(50ms);
    };
    sendAll(p.peer.fd, "abc", 3);
    turn();
    char buf[16];
    ASSERT_EQ(::recv(s.native_handle(), buf, sizeof buf, 0), 3);
    EXPECT_TRUE(drainedBy(s, 3, sizeof buf));
    EXPECT_FALSE(s.seen() & EPOLLIN);

    sendAll(p.peer.fd, "de", 2);
    ::shutdown(p.peer.fd, SHUT_WR);
    turn();
    EXPECT_TRUE(s.seen() & EPOLLIN);
    ASSERT_EQ(::recv(s.native_handle(), buf, sizeof buf, 0), 2);
    // The end of stream came with the bytes: no event will say so again.
    EXPECT_FALSE(drainedBy(s, 2, sizeof buf));
    EXPECT_EQ(::recv(s.native_handle(), buf, sizeof buf, 0), 0);
}

}  // namespace
}  // namespace quelvane
