#include "platform/loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <utility>

#include "platform/log.hpp"

namespace quelvane {
namespace {

// Enough to cover a burst's worth of connections without asking malloc.
constexpr unsigned kMaxSpare = 1024;
constexpr int kMaxEvents = 128;

// The epoll entry of the wake-up descriptor carries this instead of a watch.
char wakeMarker;

// A function posted on the loop, in a work of its own.
class FunctionWork final : public Work {
public:
    explicit FunctionWork(Loop::Function f) : f_(std::move(f)) {}

private:
    void run() override {
        std::unique_ptr<FunctionWork> self(this);
        f_();
    }
    void discard() noexcept override { delete this; }
    Loop::Function f_;
};

}  // namespace

LoopTask::LoopTask(Loop& home) : home_(home) {
    TaskLink& head = home_.tasks_;
    Prev = head.Prev;
    Next = &head;
    head.Prev->Next = this;
    head.Prev = this;
    ++home_.taskCount_;
}

LoopTask::~LoopTask() {
    if (!Prev) return;  // abandoned with its loop
    Prev->Next = Next;
    Next->Prev = Prev;
    --home_.taskCount_;
}

std::expected<std::unique_ptr<Loop>, std::error_code> Loop::create() {
    auto failed = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
    int epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) return failed();
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        auto err = failed();
        ::close(epollFd);
        return err;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeMarker;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        auto err = failed();
        ::close(wakeFd);
        ::close(epollFd);
        return err;
    }
    return std::unique_ptr<Loop>(new Loop(epollFd, wakeFd));
}

Loop::Loop(int epollFd, int wakeFd) noexcept : epollFd_(epollFd), wakeFd_(wakeFd) {
    tasks_.Prev = tasks_.Next = &tasks_;
}

// Work that never ran is discarded first, as it may hold references to
// tasks; then the tasks are abandoned, while the set still works for their
// sockets; the watches go last.
Loop::~Loop() {
    destroying_ = true;
    while (Work* w = head_) {
        head_ = w->next_;
        w->queued_ = false;
        w->discard();
    }
    tail_ = nullptr;
    while (Work* w = remoteHead_) {
        remoteHead_ = w->next_;
        w->discard();
    }
    while (tasks_.Next != &tasks_) {
        TaskLink* link = tasks_.Next;
        tasks_.Next = link->Next;
        link->Next->Prev = &tasks_;
        link->Prev = link->Next = nullptr;
        --taskCount_;
        static_cast<LoopTask*>(link)->abandon();
    }
    // Newest first: a local may use those made before it.
    while (!locals_.empty()) locals_.pop_back();
    deadlines_.clear();
    freeList(retired_);
    freeList(spare_);
    ::close(wakeFd_);
    ::close(epollFd_);
}

void Loop::freeList(Watch* w) noexcept {
    while (w) delete std::exchange(w, w->link);
}

Watch* Loop::add(int fd, Events events, std::error_code& ec) {
    Watch* w = spare_;
    if (w) {
        spare_ = w->link;
        --spareCount_;
    } else {
        w = new Watch(*this);
    }
    w->fd = fd;
    w->seen = 0;
    w->sink = nullptr;
    w->tag = 0;
    w->link = nullptr;
    if ((ec = readd(*w, events))) {
        w->fd = -1;
        w->link = spare_;  // never in the set: free to use again at once
        spare_ = w;
        ++spareCount_;
        return nullptr;
    }
    load_.store(load_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return w;
}

std::error_code Loop::control(int op, Watch& w, Events events) noexcept {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &w;
    if (::epoll_ctl(epollFd_, op, w.fd, &ev) != 0) return {errno, std::system_category()};
    return {};
}

void Loop::remove(Watch& w) noexcept { ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, w.fd, nullptr); }

// Events for the watch may have been collected by the wait in hand: it is
// used again only after that batch.
void Loop::retire(Watch* w) noexcept {
    load_.store(load_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    w->fd = -1;
    w->sink = nullptr;
    w->link = retired_;
    retired_ = w;
    // An armed deadline has its place in the heap: moving it allocates nothing.
    if (Deadline* d = std::exchange(retireWaiter_, nullptr); d && d->armed()) deadlines_.arm(*d, Clock::time_point{});
}

void Loop::recycle() noexcept {
    Watch* w = std::exchange(retired_, nullptr);
    while (w) {
        Watch* next = w->link;
        if (spareCount_ < kMaxSpare) {
            w->link = spare_;
            spare_ = w;
            ++spareCount_;
        } else {
            delete w;
        }
        w = next;
    }
}

void Loop::post(Work& w) noexcept {
    if (w.queued_ || destroying_) return;
    w.queued_ = true;
    w.next_ = nullptr;
    if (tail_) tail_->next_ = &w;
    else head_ = &w;
    tail_ = &w;
}

void Loop::post(Function f) { post(*new FunctionWork(std::move(f))); }

void Loop::postFromAnyThread(Work& w) noexcept {
    bool first;
    {
        std::lock_guard lock(remoteMutex_);
        first = remoteHead_ == nullptr;
        w.next_ = nullptr;
        if (remoteTail_) remoteTail_->next_ = &w;
        else remoteHead_ = &w;
        remoteTail_ = &w;
        remotePending_.store(true, std::memory_order_relaxed);
    }
    // One wake-up per batch: the loop takes the whole batch when it wakes.
    if (first) wake();
}

void Loop::withdraw(Work& w) noexcept {
    std::lock_guard lock(remoteMutex_);
    Work* prev = nullptr;
    for (Work* at = remoteHead_; at; prev = at, at = at->next_) {
        if (at != &w) continue;
        (prev ? prev->next_ : remoteHead_) = at->next_;
        if (remoteTail_ == at) remoteTail_ = prev;
        return;
    }
}

void Loop::postFromAnyThread(Function f) { postFromAnyThread(*new FunctionWork(std::move(f))); }

void Loop::wake() noexcept {
    uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Loop::stop() noexcept {
    stopped_.store(true, std::memory_order_relaxed);
    wake();
}

bool Loop::hasWork() const noexcept {
    return keepRunning_ || holds_ > 0 || taskCount_ > 0 || !deadlines_.empty() || head_ ||
           remotePending_.load(std::memory_order_relaxed);
}

void Loop::run() {
    while (!stopped() && hasWork()) turn(Clock::duration::max());
}

void Loop::runFor(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    for (auto now = Clock::now(); !stopped() && hasWork() && now < until; now = Clock::now()) turn(until - now);
}

void Loop::poll() {
    if (!stopped()) turn(Clock::duration::zero());
}

void Loop::turn(Clock::duration timeout) {
    // The turn's log lines go to the log's writer together, once it ends.
    LogTurn logTurn;
    recycle();  // no event collected for them is left in hand
    if (head_) timeout = Clock::duration::zero();
    if (!deadlines_.empty()) timeout = std::min(timeout, deadlines_.next() - Clock::now());
    int ms = -1;
    if (timeout <= Clock::duration::zero()) {
        ms = 0;
    } else if (timeout < std::chrono::milliseconds(INT_MAX)) {
        // Rounded up: a deadline is never reported before its time.
        ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    }
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epollFd_, events, kMaxEvents, ms);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == &wakeMarker) {
            takeRemote();
            continue;
        }
        deliver(*static_cast<Watch*>(events[i].data.ptr), events[i].events);
    }
    expireDue();
    runPosted();
}

void Loop::deliver(Watch& w, Events events) noexcept {
    if (w.fd < 0) return;  // closed after the event was collected
    w.seen |= events;
    ReadySink* sink = w.sink;
    if (!sink) return;
    try {
        Droppable::guard(*sink, [&] { sink->onReady(w.tag, events); });
    } catch (...) {
        report(std::current_exception());
    }
}

void Loop::expireDue() noexcept {
    const auto now = Clock::now();
    while (Deadline* d = deadlines_.popDue(now)) {
        try {
            Droppable::guard(*d, [d] { d->expire(); });
        } catch (...) {
            report(std::current_exception());
        }
    }
}

// What is posted while these run waits for the next turn, so that a task
// that keeps posting itself lets events in between.
void Loop::runPosted() noexcept {
    Work* w = std::exchange(head_, nullptr);
    tail_ = nullptr;
    while (w) {
        Work* next = w->next_;
        w->queued_ = false;
        try {
            w->run();
        } catch (...) {
            report(std::current_exception());
        }
        w = next;
    }
}

void Loop::takeRemote() noexcept {
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    Work* w;
    {
        std::lock_guard lock(remoteMutex_);
        w = std::exchange(remoteHead_, nullptr);
        remoteTail_ = nullptr;
        remotePending_.store(false, std::memory_order_relaxed);
    }
    while (w) {
        Work* next = w->next_;
        try {
            w->run();
        } catch (...) {
            report(std::current_exception());
        }
        w = next;
    }
}

void Loop::report(std::exception_ptr failure) noexcept { logDroppedConnection(failure); }

void logDroppedConnection(std::exception_ptr failure) noexcept {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logf("dropped a connection: {}", e.what());
    } catch (...) {
        logLine("dropped a connection: unknown failure");
    }
}

}  // namespace quelvane
