/*
 * Creates a fixed set of event loops, runs loop 0 on the calling thread and the others on threads
 * of their own, and joins those threads before the loops they point to are destroyed.
 */
#include "server/loops.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include "forward/pipes.hpp"
#include "platform/cpu_budget.hpp"

namespace quelvane {

unsigned loopCount() { return usableCpus(); }

std::expected<std::unique_ptr<Loops>, Error> Loops::create(unsigned count) {
    if (count == 0) count = 1;
    budgetPipes(count);
    std::unique_ptr<Loops> all(new Loops);
    for (unsigned i = 0; i < count; ++i) {
        auto loop = Loop::create();
        if (!loop) return std::unexpected(makeError(fmt::format("event loop: {}", loop.error().message()), loop.error()));
        (*loop)->keepRunning();
        all->loops_.push_back(std::move(*loop));
    }
    return all;
}

Loops::~Loops() {
    stop();
    threads_.clear();  // joins
}

// The index is taken modulo 100 because a Linux thread name holds 15 characters: "quelvane-loop"
// uses 13, leaving two digits.
void Loops::run() {
    // The first loop runs on the main thread, named after the program.
    for (size_t i = 1; i < loops_.size(); ++i)
        threads_.emplace_back([loop = loops_[i].get(), i] {
            ::pthread_setname_np(::pthread_self(), fmt::format("quelvane-loop{}", i % 100).c_str());
            loop->run();
        });
    loops_[0]->run();
    threads_.clear();
}

void Loops::stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace quelvane
