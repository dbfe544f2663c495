#pragma once
// One event loop per CPU the process may use. Loop 0 is run by the main thread. Every
// loop accepts connections itself and serves what it accepts. The failure
// policy of the loops is in platform/loop.hpp.
#include <expected>
#include <memory>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop.hpp"

namespace quelvane {

class Loops {
public:
    // Makes every loop, its epoll set and its wake-up descriptor now: made
    // later, they could fail for want of descriptors in the middle of
    // serving. Failing here is a start-up failure.
    static std::expected<std::unique_ptr<Loops>, Error> create(unsigned count);
    ~Loops();

    unsigned size() const { return static_cast<unsigned>(loops_.size()); }
    Loop& main() { return *loops_[0]; }
    Loop& loop(unsigned i) { return *loops_[i]; }
    unsigned load(unsigned i) const { return loops_[i]->load(); }

    // Runs loops 1.. on threads of their own and loop 0 on the calling thread.
    // Returns only after every loop has been stopped (tests stop them).
    void run();
    void stop();

private:
    Loops() = default;
    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<std::jthread> threads_;
};

// The number of loops the service runs: one per CPU the process may use (its
// affinity mask, capped by its control group's CPU quota). More loops than
// that would only compete for those CPUs, each with its own descriptors,
// share of the pipe budget and wake-ups.
unsigned loopCount();

}  // namespace quelvane
