#pragma once
// The deadlines of one event loop: a binary heap of intrusive entries, so a
// deadline costs its owner an index and a time, arming and disarming are
// O(log n) with no allocation past the heap's growth, and the loop asks only
// for the earliest one to size its wait.
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/droppable.hpp"

namespace quelvane {

class DeadlineHeap;

// A deadline that one object waits for. Not copyable: the heap points at it.
// A Droppable: a deadline's work that fails by an exception is dropped.
class Deadline : public virtual Droppable {
public:
    using Clock = std::chrono::steady_clock;

    Deadline() = default;
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool armed() const noexcept { return index_ != kNone; }
    Clock::time_point expiry() const noexcept { return expiry_; }

protected:
    // The owner disarms it before it goes (the heap cannot know when).
    ~Deadline() = default;
    // Called on the loop once the expiry time has passed; the deadline is no
    // longer armed by then.
    virtual void expire() = 0;

private:
    friend class DeadlineHeap;
    friend class Loop;  // calls expire()
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t index_ = kNone;
    Clock::time_point expiry_{};
};

class DeadlineHeap {
public:
    using Clock = Deadline::Clock;

    // Arms `d` for `expiry` (again, if it was armed). Throws only
    // std::bad_alloc, when the heap must grow; `d` is then left disarmed.
    void arm(Deadline& d, Clock::time_point expiry);
    void disarm(Deadline& d) noexcept;

    bool empty() const noexcept { return heap_.empty(); }
    size_t size() const noexcept { return heap_.size(); }
    // The earliest expiry; only when not empty.
    Clock::time_point next() const noexcept { return heap_.front()->expiry_; }
    // Disarms and returns the earliest deadline if it has expired by `now`.
    Deadline* popDue(Clock::time_point now) noexcept;
    // Disarms every deadline (their owners are going).
    void clear() noexcept;

private:
    void place(uint32_t i, Deadline* d) noexcept {
        heap_[i] = d;
        d->index_ = i;
    }
    void up(uint32_t i) noexcept;
    void down(uint32_t i) noexcept;

    std::vector<Deadline*> heap_;
};

}  // namespace quelvane
