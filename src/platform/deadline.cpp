/*
 * Keeps deadlines in a binary min-heap by expiry, the earliest at index 0. Each entry records its
 * own slot, so any deadline can be moved or removed without a search. Both sifts write through
 * place, which keeps slot and index in step.
 */
#include "platform/deadline.hpp"

namespace quelvane {

void DeadlineHeap::arm(Deadline& d, Clock::time_point expiry) {
    if (d.armed()) {
        d.expiry_ = expiry;
        // The new expiry may be earlier or later, so both directions are tried; at most one moves
        // the entry.
        up(d.index_);
        down(d.index_);
        return;
    }
    heap_.push_back(&d);  // may throw; nothing has changed then
    d.expiry_ = expiry;
    place(static_cast<uint32_t>(heap_.size() - 1), &d);
    up(d.index_);
}

void DeadlineHeap::disarm(Deadline& d) noexcept {
    if (!d.armed()) return;
    const uint32_t i = d.index_;
    d.index_ = Deadline::kNone;
    Deadline* last = heap_.back();
    heap_.pop_back();
    // The hole was the last slot, already popped: placing there would write past the end and mark
    // d armed again.
    if (last == &d) return;
    place(i, last);
    // The last entry may come from another branch and expire before the hole's parent, so it may
    // have to rise.
    up(i);
    down(last->index_);
}

Deadline* DeadlineHeap::popDue(Clock::time_point now) noexcept {
    if (heap_.empty() || heap_.front()->expiry_ > now) return nullptr;
    Deadline* d = heap_.front();
    disarm(*d);
    return d;
}

void DeadlineHeap::clear() noexcept {
    for (Deadline* d : heap_) d->index_ = Deadline::kNone;
    heap_.clear();
}

void DeadlineHeap::up(uint32_t i) noexcept {
    Deadline* d = heap_[i];
    while (i > 0) {
        uint32_t parent = (i - 1) / 2;
        if (heap_[parent]->expiry_ <= d->expiry_) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, d);
}

void DeadlineHeap::down(uint32_t i) noexcept {
    const auto n = static_cast<uint32_t>(heap_.size());
    Deadline* d = heap_[i];
    for (;;) {
        uint32_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1]->expiry_ < heap_[child]->expiry_) ++child;
        if (d->expiry_ <= heap_[child]->expiry_) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, d);
}

}  // namespace quelvane
