#include "server/loops.hpp"

#include <exception>

#include <asio/posix/stream_descriptor.hpp>

#include "forward/handler.hpp"
#include "forward/pipes.hpp"
#include "platform/socket.hpp"
#include "protocol/deadlines.hpp"

namespace quelvane {
namespace {

// Asio makes a loop's reactor (an epoll, an eventfd and a timer descriptor)
// and its services when the loop first needs them. Made then, they could
// fail for want of descriptors or memory in the middle of serving; made here,
// a failure is a start-up failure.
Readiness& prepare(asio::io_context& ctx) {
    LoopDeadlines::of(ctx);                       // its timer brings the reactor
    asio::posix::stream_descriptor watch(ctx);    // the descriptor service (resolver)
    return Readiness::of(ctx);                    // the sockets' place in the reactor
}

// See the failure policy in loops.hpp.
void runGuarded(asio::io_context& ctx) {
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (...) {
            logDroppedConnection(std::current_exception());
        }
    }
}

}  // namespace

unsigned loopCount() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

Loops::Loops(unsigned count) {
    budgetPipes(count == 0 ? 1 : count);
    for (unsigned i = 0; i < (count == 0 ? 1 : count); ++i) {
        // Each context is run by exactly one thread.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
        readiness_.push_back(&prepare(*contexts_.back()));
    }
}

Loops::~Loops() {
    stop();
    threads_.clear();  // joins
}

unsigned Loops::leastLoaded(unsigned preferred) const {
    unsigned best = preferred;
    for (unsigned i = 0; i < readiness_.size(); ++i)
        if (readiness_[i]->load() < readiness_[best]->load()) best = i;
    return best;
}

void Loops::run() {
    for (size_t i = 1; i < contexts_.size(); ++i)
        threads_.emplace_back([ctx = contexts_[i].get()] { runGuarded(*ctx); });
    runGuarded(*contexts_[0]);
    threads_.clear();
}

void Loops::stop() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
}

}  // namespace quelvane
