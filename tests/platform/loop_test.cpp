#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <vector>

#include <atomic>
#include <thread>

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
    explicit ClosingPair(Loop& io) : sa(adopt(io, a.local)), sb(adopt(io, b.local)) {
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
TEST(Loop, AnEventCollectedForASocketClosedMeanwhileReachesNobody) {
    auto loop = newLoop();
    Loop& io = *loop;
    ClosingPair first(io);
    io.poll();  // the events of joining the set (writable)
    ASSERT_FALSE(first.sa.is_open() && first.sb.is_open());
    EXPECT_EQ(first.heard(), 1u);

    // The same once a new socket may have taken the closed one's place.
    ClosingPair second(io);
    sendAll(second.a.peer.fd, "x", 1);
    sendAll(second.b.peer.fd, "y", 1);
    io.poll();
    EXPECT_EQ(second.heard(), 1u);
    EXPECT_EQ(first.heard(), 1u);
}

// A sink whose work fails by an exception (out of memory) is dropped, and the
// loop logs the failure and runs on.
TEST(Loop, ASinkWhoseWorkFailsIsDroppedAndTheLoopRunsOn) {
    struct Failing : ReadySink {
        bool dropped = false;
        void onReady(int, Events) override { throw std::bad_alloc(); }
        void drop() noexcept override { dropped = true; }
    } sink;
    auto loop = newLoop();
    Pair p = tcpPair();
    Socket s = adopt(*loop, p.local);
    s.setSink(&sink);
    EXPECT_NO_THROW(loop->poll());  // the event of joining the set
    EXPECT_TRUE(sink.dropped);
    bool ran = false;
    loop->post([&] { ran = true; });
    loop->poll();
    EXPECT_TRUE(ran);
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
TEST(Loop, ShortReadsDrainUnlessTheStreamHasEnded) {
    auto loop = newLoop();
    Loop::Hold hold(*loop);
    Pair p = tcpPair();
    Socket s = adopt(*loop, p.local);
    Closer sink;
    s.setSink(&sink);
    auto turn = [&] { loop->runFor(50ms); };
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

// A loop asleep in epoll_wait wakes for work posted from another thread, runs
// it in order, and returns from run() when stopped from another thread.
TEST(Loop, WorkFromOtherThreadsWakesItAndStopEndsIt) {
    auto loop = newLoop();
    loop->keepRunning();
    std::vector<int> order;
    std::atomic<bool> done{false};
    std::jthread running([&] { loop->run(); done = true; });
    std::this_thread::sleep_for(50ms);  // asleep by now, with nothing to do
    for (int i = 0; i < 3; ++i) loop->postFromAnyThread([&order, i] { order.push_back(i); });
    loop->postFromAnyThread([&] { loop->stop(); });
    running.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Work that posts itself again runs once per turn, so events in between are
// delivered (a bulk relay cannot keep the loop to itself), and run() returns
// once nothing is left.
TEST(Loop, WorkPostedFromWorkWaitsForTheNextTurn) {
    struct Again final : Work {
        Loop* loop;
        Pair* pair;
        Socket* sock;
        int runs = 0;
        bool sawEvent = false;
        void run() override {
            if (++runs == 1) sendAll(pair->peer.fd, "x", 1);
            else if (runs == 2) sawEvent = sock->seen() & EPOLLIN;
            if (runs < 3) loop->post(*this);
        }
    };
    auto loop = newLoop();
    Pair p = tcpPair();
    Socket s = adopt(*loop, p.local);
    loop->poll();  // joining the set
    Again w;
    w.loop = loop.get();
    w.pair = &p;
    w.sock = &s;
    loop->post(w);
    loop->run();
    EXPECT_EQ(w.runs, 3);
    EXPECT_TRUE(w.sawEvent);
}

// A deadline that waits for a freed descriptor expires on the next turn
// after a socket of its loop is closed, long before its time; the wait
// covers one close only, and a wait given up leaves the deadline alone.
TEST(Loop, ADeadlineWaitingForARetiredDescriptorExpiresWhenASocketCloses) {
    struct Waiter final : Deadline {
        int expired = 0;
        void expire() override { ++expired; }
    };
    auto loop = newLoop();
    Pair pairs[3] = {tcpPair(), tcpPair(), tcpPair()};
    Socket sockets[3] = {adopt(*loop, pairs[0].local), adopt(*loop, pairs[1].local), adopt(*loop, pairs[2].local)};
    Waiter w;
    loop->arm(w, Loop::Clock::now() + 1h);
    loop->expireOnRetire(w);
    loop->poll();
    EXPECT_EQ(w.expired, 0);
    sockets[0].close();
    loop->poll();
    EXPECT_EQ(w.expired, 1);

    loop->arm(w, Loop::Clock::now() + 1h);
    sockets[1].close();  // no longer waited for
    loop->poll();
    EXPECT_EQ(w.expired, 1);

    loop->expireOnRetire(w);
    loop->forgetOnRetire(w);
    sockets[2].close();
    loop->poll();
    EXPECT_EQ(w.expired, 1);
    EXPECT_TRUE(w.armed());
    loop->disarm(w);
}

}  // namespace
}  // namespace quelvane
