#include "platform/readiness.hpp"

#include <sys/epoll.h>

#include <cerrno>

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/post.hpp>

#include "platform/socket.hpp"  // checks the Asio version this relies on

namespace quelvane {
namespace {

using Reactor = asio::detail::epoll_reactor;
using Scheduler = asio::detail::scheduler;

// The reactor keeps its epoll descriptor to itself. A member pointer named in
// an explicit instantiation escapes access checking, which lets the watches
// join that very set instead of a second one that the loop would have to
// poll as well.
int epollFdOf(const Reactor& r);
template <int Reactor::*Field>
struct EpollFdOf {
    friend int epollFdOf(const Reactor& r) { return r.*Field; }
};
template struct EpollFdOf<&Reactor::epoll_fd_>;

// Enough to cover a burst's worth of connections without asking malloc.
constexpr unsigned kMaxSpare = 1024;

}  // namespace

// The reactor hands an event to the scheduler as an operation whose result
// is the event mask, exactly as it does for its own descriptors; the
// scheduler counts its completion as work done, which the reactor does not
// count as work begun.
void Watch::complete(void* owner, scheduler_operation* base, const std::error_code&, std::size_t events) {
    if (!owner) return;  // the loop is being destroyed
    static_cast<Scheduler*>(owner)->compensating_work_started();
    Watch* w = static_cast<Watch*>(base);
    if (w->fd < 0) return;  // closed after the event was collected
    w->seen |= static_cast<Events>(events);
    if (ReadySink* sink = w->sink)
        Droppable::guard(*sink, [&] { sink->onReady(w->tag, static_cast<Events>(events)); });
}

LoopTask::LoopTask(Readiness& home) : home_(home) {
    TaskLink& head = home_.tasks_;
    Prev = head.Prev;
    Next = &head;
    head.Prev->Next = this;
    head.Prev = this;
    home_.scheduler_.work_started();
}

LoopTask::~LoopTask() {
    if (!Prev) return;  // abandoned with its loop
    Prev->Next = Next;
    Next->Prev = Prev;
    if (!home_.shutDown_) home_.scheduler_.work_finished();
}

Readiness::Readiness(asio::execution_context& ctx)
    : service(ctx), loop_(static_cast<asio::io_context&>(ctx)), scheduler_(asio::use_service<Scheduler>(ctx)) {
    Reactor& reactor = asio::use_service<Reactor>(ctx);
    reactor.init_task();  // the scheduler runs the reactor's epoll_wait
    epollFd_ = epollFdOf(reactor);
    tasks_.Prev = tasks_.Next = &tasks_;
}

Readiness::~Readiness() {
    freeList(due_);
    freeList(fresh_);
    freeList(spare_);
}

void Readiness::freeList(Watch* w) noexcept {
    while (w) delete std::exchange(w, w->link);
}

Watch* Readiness::add(int fd, Events events, std::error_code& ec) {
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

std::error_code Readiness::readd(Watch& w, Events events) noexcept {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = static_cast<asio::detail::scheduler_operation*>(&w);
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, w.fd, &ev) != 0) return {errno, std::system_category()};
    return {};
}

void Readiness::remove(Watch& w) noexcept { ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, w.fd, nullptr); }

// An event for the watch may have been collected before its descriptor left
// the set, and wait in the loop's queue. The queue runs in order, so a sweep
// posted after the retirement comes after any such event: only then is the
// watch used again.
void Readiness::retire(Watch* w) noexcept {
    load_.store(load_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    w->fd = -1;
    w->sink = nullptr;
    w->link = fresh_;
    fresh_ = w;
    postSweep();
}

void Readiness::postSweep() noexcept {
    if (sweepPosted_ || shutDown_ || !fresh_) return;
    try {
        asio::post(loop_, [this] { sweep(); });
    } catch (...) {
        return;  // out of memory: the next retirement tries again
    }
    sweepPosted_ = true;
    due_ = std::exchange(fresh_, nullptr);  // due_ is empty while no sweep is pending
}

void Readiness::sweep() noexcept {
    sweepPosted_ = false;
    Watch* w = std::exchange(due_, nullptr);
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
    postSweep();  // for what was retired since this sweep was posted
}

// Tasks are abandoned here, while every service still works; the watches are
// freed only when the service is destroyed, after the scheduler has dropped
// whatever events it still held.
void Readiness::shutdown() {
    shutDown_ = true;
    while (tasks_.Next != &tasks_) {
        TaskLink* link = tasks_.Next;
        tasks_.Next = link->Next;
        link->Next->Prev = &tasks_;
        link->Prev = link->Next = nullptr;
        static_cast<LoopTask*>(link)->abandon();
    }
}

}  // namespace quelvane
