#include "server/loops.hpp"

namespace quelvane {

unsigned loopCount() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

Loops::Loops(unsigned count) {
    for (unsigned i = 0; i < (count == 0 ? 1 : count); ++i) {
        // Each context is run by exactly one thread.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.emplace_back(contexts_.back()->get_executor());
    }
}

Loops::~Loops() {
    stop();
    threads_.clear();  // joins
}

asio::io_context& Loops::next() {
    asio::io_context& ctx = *contexts_[nextIndex_];
    nextIndex_ = (nextIndex_ + 1) % contexts_.size();
    return ctx;
}

void Loops::run() {
    for (size_t i = 1; i < contexts_.size(); ++i)
        threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
    contexts_[0]->run();
    threads_.clear();
}

void Loops::stop() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
}

}  // namespace quelvane
