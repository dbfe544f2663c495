#include <gtest/gtest.h>

#include <chrono>
#include <new>

#include <asio/executor_work_guard.hpp>

#include "protocol/deadlines.hpp"

namespace quelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorded final : Deadline {
    explicit Recorded(bool throws) : throws(throws) {}
    bool throws, fired = false, dropped = false;
    void expire() override {
        fired = true;
        if (throws) throw std::bad_alloc();
    }
    void drop() noexcept override { dropped = true; }
};

// Work that fails at its deadline (out of memory) is dropped, the failure
// reaches the loop, and the deadlines after it still come.
TEST(LoopDeadlines, AFailingExpiryIsDroppedAndTheOthersStillCome) {
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    Recorded failing(true), next(false);
    const auto at = Clock::now() + 20ms;
    LoopDeadlines::of(io).arm(failing, at);
    LoopDeadlines::of(io).arm(next, at);
    int failures = 0;
    for (auto until = Clock::now() + 2s; !next.fired && Clock::now() < until;) {
        try {
            io.run_for(10ms);
        } catch (const std::bad_alloc&) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(failing.dropped);
    EXPECT_TRUE(next.fired);
    EXPECT_FALSE(next.dropped);
}

}  // namespace
}  // namespace quelvane
