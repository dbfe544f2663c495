#pragma once
// The handshake deadlines of one event loop. Every capture on a loop waits
// for the same length of time, so deadlines arrive in the order they expire:
// they are kept in one list in expiry order, behind one timer per loop. Adding
// and removing is O(1) and a waiting client costs two pointers and a time,
// not a timer of its own.
#include <chrono>

#include <asio/basic_waitable_timer.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "platform/handler_slots.hpp"
#include "platform/readiness.hpp"

namespace quelvane {

struct DeadlineLink {
    DeadlineLink* Prev = nullptr;
    DeadlineLink* Next = nullptr;
    std::chrono::steady_clock::time_point Expiry{};
};

// A deadline that one object waits for. Not copyable: the list points at it.
// A Droppable: a deadline's work that fails by an exception is dropped (see
// readiness.hpp).
class Deadline : private DeadlineLink, public virtual Droppable {
public:
    using Clock = std::chrono::steady_clock;

    Deadline() = default;
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool armed() const { return Prev != nullptr; }

protected:
    ~Deadline() = default;
    // Called on the loop once the expiry time has passed; the deadline is no
    // longer armed by then.
    virtual void expire() = 0;

private:
    friend class LoopDeadlines;
};

class LoopDeadlines : public asio::execution_context::service {
public:
    using key_type = LoopDeadlines;
    static inline asio::execution_context::id id;

    explicit LoopDeadlines(asio::execution_context& ctx);
    static LoopDeadlines& of(asio::io_context& loop) { return asio::use_service<LoopDeadlines>(loop); }

    void arm(Deadline& d, Deadline::Clock::time_point expiry);
    void disarm(Deadline& d);

private:
    void shutdown() override;
    void startTimer();
    void onTimer();

    std::shared_ptr<HandlerSlots> slots_ = std::make_shared<HandlerSlots>();  // for the timer's waits
    asio::basic_waitable_timer<Deadline::Clock, asio::wait_traits<Deadline::Clock>, asio::io_context::executor_type>
        timer_;
    DeadlineLink head_;  // sentinel of a circular list; head_.Next expires first
    bool timerRunning_ = false;
    Deadline::Clock::time_point timerAt_{};
};

}  // namespace quelvane
