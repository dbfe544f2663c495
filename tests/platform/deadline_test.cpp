#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/loop.hpp"
#include "support/loopback.hpp"

namespace quelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorded final : Deadline {
    explicit Recorded(bool throws = false) : throws(throws) {}
    bool throws, fired = false, dropped = false;
    void expire() override {
        fired = true;
        if (throws) throw std::bad_alloc();
    }
    void drop() noexcept override { dropped = true; }
};

// Arming, re-arming and disarming in any order: the heap hands back exactly
// the deadlines still armed, earliest first.
TEST(DeadlineHeap, ExpiresWhatIsArmedInTimeOrder) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<Recorded>> all;
        for (int i = 0; i < 200; ++i) all.push_back(std::make_unique<Recorded>());
        DeadlineHeap heap;
        const auto base = Clock::now();
        for (int op = 0; op < 1000; ++op) {
            Recorded& d = *all[rng() % all.size()];
            if (rng() % 4 == 0) heap.disarm(d);
            else heap.arm(d, base + std::chrono::milliseconds(rng() % 500));
        }
        const size_t armed = std::count_if(all.begin(), all.end(), [](auto& d) { return d->armed(); });
        ASSERT_EQ(heap.size(), armed);
        std::vector<Clock::time_point> seen;
        while (Deadline* d = heap.popDue(base + 1s)) {
            EXPECT_FALSE(d->armed());
            seen.push_back(d->expiry());
        }
        EXPECT_EQ(seen.size(), armed);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_TRUE(heap.empty());
    }
}

// Work that fails at its deadline (out of memory) is dropped, the loop logs
// it, and the deadlines after it still come.
TEST(LoopDeadlines, AFailingExpiryIsDroppedAndTheOthersStillCome) {
    auto loop = test::newLoop();
    Recorded failing(true), next(false), later(false);
    const auto at = Clock::now() + 20ms;
    loop->arm(failing, at);
    loop->arm(next, at);
    loop->arm(later, at + 30ms);
    const auto started = Clock::now();
    loop->runFor(2s);  // returns once nothing is armed
    EXPECT_TRUE(failing.dropped);
    EXPECT_TRUE(next.fired);
    EXPECT_FALSE(next.dropped);
    EXPECT_TRUE(later.fired);
    EXPECT_GE(Clock::now() - started, 45ms);  // no deadline comes early
}

}  // namespace
}  // namespace quelvane
