#include "protocol/deadlines.hpp"

#include <asio/bind_allocator.hpp>

namespace quelvane {

LoopDeadlines::LoopDeadlines(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), timer_(static_cast<asio::io_context&>(ctx).get_executor()) {
    head_.Prev = head_.Next = &head_;
}

void LoopDeadlines::arm(Deadline& d, Deadline::Clock::time_point expiry) {
    disarm(d);
    DeadlineLink& link = d;
    link.Expiry = expiry;
    // Walk back from the tail: with one timeout for everybody the new deadline
    // is the latest and goes straight to the end.
    DeadlineLink* after = head_.Prev;
    while (after != &head_ && after->Expiry > expiry) after = after->Prev;
    link.Prev = after;
    link.Next = after->Next;
    after->Next->Prev = &link;
    after->Next = &link;
    if (!timerRunning_ || expiry < timerAt_) startTimer();
}

void LoopDeadlines::disarm(Deadline& d) {
    DeadlineLink& link = d;
    if (!link.Prev) return;
    link.Prev->Next = link.Next;
    link.Next->Prev = link.Prev;
    link.Prev = link.Next = nullptr;
    // The timer is left running: when it fires early it finds nothing due and
    // waits for the new first deadline, which costs less than re-arming it
    // for every capture that ends in time.
}

// The wait's memory comes from the two slots kept for it, so setting the
// timer again cannot fail for want of memory; should it fail all the same,
// the timer counts as stopped and the next deadline armed starts it.
void LoopDeadlines::startTimer() {
    timerRunning_ = false;
    timerAt_ = head_.Next->Expiry;
    timer_.expires_at(timerAt_);
    timer_.async_wait(asio::bind_allocator(SlotAllocator<void>(slots_), [this](std::error_code ec) {
        if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or shutting down
        timerRunning_ = false;
        onTimer();
    }));
    timerRunning_ = true;
}

void LoopDeadlines::onTimer() {
    const auto now = Deadline::Clock::now();
    while (head_.Next != &head_ && head_.Next->Expiry <= now) {
        auto* due = static_cast<Deadline*>(head_.Next);
        disarm(*due);
        try {
            Droppable::guard(*due, [due] { due->expire(); });
        } catch (...) {
            // The deadlines after it still need the timer.
            if (head_.Next != &head_ && !timerRunning_) startTimer();
            throw;
        }
    }
    if (head_.Next != &head_ && !timerRunning_) startTimer();
}

void LoopDeadlines::shutdown() {
    // Whatever still waits is destroyed by its owner; it must not find the
    // list.
    while (head_.Next != &head_) disarm(*static_cast<Deadline*>(head_.Next));
    timer_.cancel();
}

}  // namespace quelvane
