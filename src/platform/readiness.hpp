#pragma once
// Socket readiness from the loop's own epoll set. A socket is added once,
// edge-triggered, for input, output, the peer's shutdown, urgent data and
// errors, and is never modified: closing it removes it. Its events come out
// of the same epoll_wait as the loop's timers and Asio's own descriptors, as
// operations of the loop, at no system call of their own. Asio's sockets
// instead re-arm their descriptor (epoll_ctl) for every wait.
//
// Everything here runs on the loop's thread, or before the loop runs; only
// Readiness::load() is read from other threads.
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include <asio/detail/scheduler.hpp>
#include <asio/detail/scheduler_operation.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

namespace quelvane {

// A set of EPOLL* bits.
using Events = uint32_t;

inline constexpr Events kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
// What ends a wait for input: data, the end of the stream, urgent data, an error.
inline constexpr Events kReadable = EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR;
// What ends a wait for output: room, or a socket that can take nothing more.
inline constexpr Events kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;

// Ends one connection's work when a call on its behalf fails by an
// exception (running out of memory): such work is owned by the loop, not by
// the call, so unwinding the call would not free it. The owner must then
// close what it holds and free itself (now, or when its last reference goes).
class Droppable {
public:
    // Calls f() on `d`'s behalf; if f throws, drops `d` (unless f has freed
    // it by then) and rethrows.
    // Guards may nest on one object; each learns whether it was freed.
    template <class F>
    static void guard(Droppable& d, F&& f) {
        Frame frame{true, d.alive_};
        d.alive_ = &frame;
        try {
            f();
        } catch (...) {
            if (frame.Alive) {
                d.alive_ = frame.Outer;
                // The outermost guard drops it; inner ones only pass the
                // failure on.
                if (!frame.Outer) d.drop();
            }
            throw;
        }
        if (frame.Alive) d.alive_ = frame.Outer;
    }

protected:
    Droppable() = default;
    Droppable(const Droppable&) = delete;
    Droppable& operator=(const Droppable&) = delete;
    ~Droppable() {
        for (Frame* f = alive_; f; f = f->Outer) f->Alive = false;
    }
    virtual void drop() noexcept {}

private:
    struct Frame {
        bool Alive;
        Frame* Outer;
    };
    Frame* alive_ = nullptr;
};

// Whoever a socket's events go to.
class ReadySink : public virtual Droppable {
public:
    // `tag` is the one given with the sink. May close the socket, and free
    // the sink.
    virtual void onReady(int tag, Events events) = 0;

protected:
    ~ReadySink() = default;
};

class Readiness;

struct TaskLink {
    TaskLink* Prev = nullptr;
    TaskLink* Next = nullptr;
};

// Work that lives on a loop without an Asio operation holding it: a capture in
// progress, a relayed pair, a wait of a routing frame. It keeps the loop
// running (as a pending operation does), and is abandoned when the loop is
// destroyed.
class LoopTask : private TaskLink {
public:
    explicit LoopTask(Readiness& home);
    LoopTask(const LoopTask&) = delete;
    LoopTask& operator=(const LoopTask&) = delete;

protected:
    virtual ~LoopTask();
    Readiness& home() const noexcept { return home_; }
    // The loop is being destroyed: the task must end (and free itself, now or
    // when the last reference to it goes).
    virtual void abandon() = 0;

private:
    friend class Readiness;
    Readiness& home_;
};

// One descriptor's place in the epoll set. Its address is the epoll entry's
// data, so it stays put for the descriptor's life and is freed only once no
// event collected for it can still be waiting in the loop's queue.
class Watch : public asio::detail::scheduler_operation {
public:
    explicit Watch(Readiness& home) : scheduler_operation(&Watch::complete), home(home) {}

    Readiness& home;
    int fd = -1;
    Events seen = 0;  // events since their owner last found them used up
    ReadySink* sink = nullptr;
    int tag = 0;
    Watch* link = nullptr;  // in a list of retired or spare watches

private:
    static void complete(void* owner, scheduler_operation* base, const std::error_code&, std::size_t events);
};

class Readiness : public asio::execution_context::service {
public:
    using key_type = Readiness;
    static inline asio::execution_context::id id;

    explicit Readiness(asio::execution_context& ctx);
    ~Readiness() override;
    static Readiness& of(asio::io_context& loop) { return asio::use_service<Readiness>(loop); }

    asio::io_context& loop() { return loop_; }
    // Descriptors in the set; other loops' threads may read it.
    unsigned load() const noexcept { return load_.load(std::memory_order_relaxed); }

    // A watch for `fd`, added to the set with `events` (kSocketEvents for a
    // socket). On failure nothing is added and `fd` is left as it was.
    // Throws only std::bad_alloc.
    Watch* add(int fd, Events events, std::error_code& ec);
    // Takes a watch whose descriptor has been closed or removed from the set.
    void retire(Watch* w) noexcept;
    // Removes the descriptor from the set without closing it.
    void remove(Watch& w) noexcept;
    // Adds a removed descriptor again, with the same watch.
    std::error_code readd(Watch& w, Events events) noexcept;

private:
    friend class LoopTask;
    void shutdown() override;
    void postSweep() noexcept;
    void sweep() noexcept;
    static void freeList(Watch* w) noexcept;

    asio::io_context& loop_;
    asio::detail::scheduler& scheduler_;
    int epollFd_;
    Watch* due_ = nullptr;    // retired before the pending sweep was posted
    Watch* fresh_ = nullptr;  // retired since
    bool sweepPosted_ = false;
    Watch* spare_ = nullptr;
    unsigned spareCount_ = 0;
    std::atomic<unsigned> load_{0};  // written by the loop's thread only
    TaskLink tasks_;  // sentinel of the circular list of live tasks
    bool shutDown_ = false;
};

}  // namespace quelvane
