#pragma once
// The event loop: one per thread, each run by exactly that thread.
//
// Every descriptor of a connection joins the loop's epoll set once, edge-
// triggered, for input, output, the peer's shutdown, urgent data and errors,
// and stays there unmodified until it is closed: waiting for a socket costs
// no system call. The same epoll_wait sleeps until the loop's earliest
// deadline, and wakes for work that other threads post (through an eventfd).
// Work posted on the loop's own thread runs after the events in hand, in
// order, and allocates nothing when it is a Work of its own.
//
// Failure policy. Only start-up failures end the process. On a loop,
// failures are values: system calls are checked and nothing on the data path
// throws by design. What can still throw is running out of memory (a
// std::bad_alloc). Such an exception ends only the work it arose in: every
// event, deadline and posted work is delivered under the failure guard of its
// owner (Droppable), which closes what the owner holds and frees it, and the
// loop logs "dropped a connection: ..." and runs on.
//
// Everything here runs on the loop's thread, or before the loop runs; only
// load(), stop() and postFromAnyThread() may be called from other threads.
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/droppable.hpp"

namespace quelvane {

// A set of EPOLL* bits.
using Events = uint32_t;

inline constexpr Events kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
// What ends a wait for input: data, the end of the stream, urgent data, an error.
inline constexpr Events kReadable = EPOLLIN | EPOLLRDHUP | EPOLLPRI | EPOLLHUP | EPOLLERR;
// What ends a wait for output: room, or a socket that can take nothing more.
inline constexpr Events kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;

// Whoever a descriptor's events go to.
class ReadySink : public virtual Droppable {
public:
    // `tag` is the one given with the sink. May close the descriptor, and
    // free the sink.
    virtual void onReady(int tag, Events events) = 0;

protected:
    ~ReadySink() = default;
};

class Loop;

// One descriptor's place in the epoll set. Its address is the epoll entry's
// data, so it stays put for the descriptor's life and is used again only
// once no event collected for it can still be waiting to be delivered.
struct Watch {
    explicit Watch(Loop& home) : home(home) {}
    Loop& home;
    int fd = -1;
    Events seen = 0;  // events since their owner last found them used up
    ReadySink* sink = nullptr;
    int tag = 0;
    Watch* link = nullptr;  // in a list of retired or spare watches
};

struct TaskLink {
    TaskLink* Prev = nullptr;
    TaskLink* Next = nullptr;
};

// Work that lives on a loop, waiting for events or deadlines: a capture in
// progress, a connection being routed, a relayed pair. It keeps run() from
// returning, and is abandoned when the loop is destroyed.
class LoopTask : private TaskLink {
public:
    explicit LoopTask(Loop& home);
    LoopTask(const LoopTask&) = delete;
    LoopTask& operator=(const LoopTask&) = delete;

protected:
    virtual ~LoopTask();
    Loop& home() const noexcept { return home_; }
    // The loop is being destroyed: the task must end (and free itself, now or
    // when the last reference to it goes).
    virtual void abandon() = 0;

private:
    friend class Loop;
    Loop& home_;
};

// Work posted to run once on the loop's thread, kept by its owner: posting
// it allocates nothing. Posting it again on the loop's own thread while it
// waits does nothing; from another thread its owner must see to that.
class Work {
public:
    Work() = default;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    bool queued() const noexcept { return queued_; }

protected:
    ~Work() = default;
    // Runs it; it is no longer queued by then. Owners guard themselves.
    virtual void run() = 0;
    // The loop is destroyed before the work ran.
    virtual void discard() noexcept {}

private:
    friend class Loop;
    Work* next_ = nullptr;
    bool queued_ = false;
};

// Something a loop keeps for the work on its thread (a resolver), made on
// first use and destroyed with the loop, after its tasks.
class LoopLocal {
public:
    virtual ~LoopLocal() = default;
};

class Loop {
public:
    using Clock = Deadline::Clock;
    using Function = std::move_only_function<void()>;

    // The epoll set and the wake-up descriptor; failing to make them is a
    // start-up failure.
    static std::expected<std::unique_ptr<Loop>, std::error_code> create();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Descriptors in the set; other threads may read it.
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
    std::error_code readd(Watch& w, Events events) noexcept { return control(EPOLL_CTL_ADD, w, events); }
    // Changes the events a (level-triggered) descriptor is watched for.
    std::error_code modify(Watch& w, Events events) noexcept { return control(EPOLL_CTL_MOD, w, events); }

    // Deadlines: expire() runs on the loop once `expiry` has passed. Arming
    // throws only std::bad_alloc, and leaves `d` disarmed then.
    void arm(Deadline& d, Clock::time_point expiry) { deadlines_.arm(d, expiry); }
    void disarm(Deadline& d) noexcept { deadlines_.disarm(d); }
    // When a descriptor of the set is next retired (closed, mostly), brings
    // the armed deadline `d` forward to expire when the loop next looks at
    // its deadlines: for work that waits for a descriptor to be freed. One
    // such deadline per loop, until it is brought forward or given up;
    // allocates nothing.
    void expireOnRetire(Deadline& d) noexcept { retireWaiter_ = &d; }
    void forgetOnRetire(Deadline& d) noexcept {
        if (retireWaiter_ == &d) retireWaiter_ = nullptr;
    }

    // Runs `w` after the events in hand; on the loop's thread only.
    void post(Work& w) noexcept;
    // The same for a function, which allocates; throws only std::bad_alloc.
    void post(Function f);
    // From any thread; wakes the loop. The work must not be posted again
    // before it has run (its owner keeps count), and allocates nothing.
    void postFromAnyThread(Work& w) noexcept;
    // The same for a function; throws only std::bad_alloc.
    void postFromAnyThread(Function f);
    // Takes back work posted from another thread that has not run; for its
    // owner's destructor once the loop no longer runs.
    void withdraw(Work& w) noexcept;

    // Runs until stop(), or until nothing is left to do (no task, deadline,
    // posted work or hold) unless the loop is kept running.
    void run();
    // The same, for at most `limit`.
    void runFor(Clock::duration limit);
    // Delivers what is ready now, without waiting.
    void poll();
    // Makes run() return soon, from any thread; it returns at once from then
    // on.
    void stop() noexcept;
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
    // A service's loop runs until stopped, whatever it holds.
    void keepRunning() noexcept { keepRunning_ = true; }

    // The loop's own T, made as T(*this) on first use; throws what that
    // throws. On the loop's thread only.
    template <class T>
    T& local() {
        static constexpr char key = 0;
        for (auto& [k, v] : locals_)
            if (k == &key) return static_cast<T&>(*v);
        locals_.reserve(locals_.size() + 1);
        auto made = std::make_unique<T>(*this);
        T& ref = *made;
        locals_.emplace_back(&key, std::move(made));
        return ref;
    }

    // Keeps run() from returning while it lives (tests).
    class Hold {
    public:
        explicit Hold(Loop& l) : l_(l) { ++l_.holds_; }
        ~Hold() { --l_.holds_; }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Loop& l_;
    };

private:
    friend class LoopTask;
    Loop(int epollFd, int wakeFd) noexcept;
    std::error_code control(int op, Watch& w, Events events) noexcept;
    bool hasWork() const noexcept;
    // One turn: waits at most `timeout` (none: until the next deadline).
    void turn(Clock::duration timeout);
    void deliver(Watch& w, Events events) noexcept;
    void expireDue() noexcept;
    void runPosted() noexcept;
    void takeRemote() noexcept;
    void recycle() noexcept;
    void wake() noexcept;
    static void report(std::exception_ptr failure) noexcept;
    static void freeList(Watch* w) noexcept;

    const int epollFd_;
    const int wakeFd_;
    DeadlineHeap deadlines_;
    Watch* retired_ = nullptr;  // closed since the last wait: events for them may be in hand
    Deadline* retireWaiter_ = nullptr;
    Watch* spare_ = nullptr;
    unsigned spareCount_ = 0;
    std::atomic<unsigned> load_{0};  // written by the loop's thread only
    TaskLink tasks_;                 // sentinel of the circular list of live tasks
    size_t taskCount_ = 0;
    Work* head_ = nullptr;  // posted work, in order
    Work* tail_ = nullptr;
    unsigned holds_ = 0;
    bool keepRunning_ = false;
    bool destroying_ = false;
    std::atomic<bool> stopped_{false};
    std::vector<std::pair<const void*, std::unique_ptr<LoopLocal>>> locals_;
    std::mutex remoteMutex_;
    Work* remoteHead_ = nullptr;  // posted from other threads, in order
    Work* remoteTail_ = nullptr;
    std::atomic<bool> remotePending_{false};
};

// Logs "dropped a connection: ..." for the exception that ended one
// connection's work. Does nothing for a null pointer.
void logDroppedConnection(std::exception_ptr failure) noexcept;

}  // namespace quelvane
