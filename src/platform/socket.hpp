#pragma once
// The socket of every connection: a non-blocking descriptor and its place in
// the loop's readiness set (readiness.hpp). An idle socket costs the
// descriptor and one small watch; waiting for it allocates nothing.
#include <expected>
#include <system_error>
#include <utility>

#include <asio/detail/config.hpp>
#include <asio/version.hpp>

// The readiness set joins Asio's own epoll set and hands the scheduler
// operations of its own; both rely on internals that were checked for the
// 1.22 series with its epoll reactor and must be checked again for anything
// else.
#if ASIO_VERSION < 102200 || ASIO_VERSION >= 102300
#error "the readiness set relies on Asio's internal reactor and scheduler: check them against this Asio version"
#endif
#if !defined(ASIO_HAS_EPOLL) || defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the readiness set assumes Asio's epoll reactor"
#endif

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "platform/readiness.hpp"

namespace quelvane {

using LoopExecutor = asio::io_context::executor_type;

// The loop executor behind a coroutine's executor; every task of this program
// runs on an io_context.
inline LoopExecutor loopExecutorOf(const asio::any_io_executor& ex) { return *ex.target<LoopExecutor>(); }

class Socket {
public:
    Socket() noexcept = default;
    Socket(Socket&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            w_ = std::exchange(o.w_, nullptr);
        }
        return *this;
    }
    ~Socket() { close(); }

    // Takes a descriptor that was made non-blocking when it was created and
    // was never duplicated (closing it must take it out of the set), and adds
    // it to the loop's set. On failure the descriptor is closed.
    static std::expected<Socket, std::error_code> adopt(Readiness& set, int fd) noexcept;
    static std::expected<Socket, std::error_code> adopt(asio::io_context& loop, int fd) noexcept {
        return adopt(Readiness::of(loop), fd);
    }

    bool is_open() const noexcept { return w_ != nullptr; }
    int native_handle() const noexcept { return w_ ? w_->fd : -1; }
    asio::io_context& loop() const noexcept { return w_->home.loop(); }
    Readiness& readiness() const noexcept { return w_->home; }

    // The socket's events go to `sink` from now on, on the loop, until another
    // sink takes them or the socket closes. With none they are only kept.
    void setSink(ReadySink* sink, int tag = 0) noexcept {
        w_->sink = sink;
        w_->tag = tag;
    }
    // The events seen since their owner last marked them used. Events are
    // edges: readiness is marked used only once a read found nothing more or
    // a write found no room, and any change after that comes as a new event.
    Events seen() const noexcept { return w_->seen; }
    void used(Events e) noexcept { w_->seen &= ~e; }

    void close() noexcept;
    // Closes with a reset (SO_LINGER 0) rather than an orderly end.
    void abort() noexcept;

private:
    explicit Socket(Watch* w) noexcept : w_(w) {}
    Watch* w_ = nullptr;
};

// Ends a connection pair whose stream was cut short: both peers see a reset,
// the backend first.
inline void cut(Socket& backend, Socket& client) noexcept {
    backend.abort();
    client.abort();
}

// After a read that returned `got` of `asked` bytes: whether it found the
// socket drained, in which case its input readiness is marked used. A short
// read drains the socket unless the socket has shown more than data: at an
// urgent mark the read stops short and the next one passes it; after the
// peer's end of stream or an error the next read reports it, and no further
// event would come to say so.
inline bool drainedBy(Socket& s, size_t got, size_t asked) noexcept {
    if (got >= asked) return false;
    const Events seen = s.seen();
    if (seen & EPOLLPRI) {
        s.used(EPOLLPRI);
        return false;
    }
    if (seen & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return false;
    s.used(EPOLLIN);
    return true;
}

// After a read that found nothing at all (EAGAIN).
inline void markDrained(Socket& s) noexcept { s.used(EPOLLIN | EPOLLPRI); }

namespace detail {

// One wait of a coroutine for a socket; it takes the socket's events while it
// waits and is freed before its handler runs.
template <class Handler>
class WaitOp final : public ReadySink, LoopTask {
public:
    WaitOp(Socket& socket, Events want, Handler handler)
        : LoopTask(socket.readiness()), socket_(socket), want_(want), handler_(std::move(handler)) {}

    void start() {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.template emplace<Cancel>(this);
        if (Events ready = socket_.seen() & want_) return finish(ready, {}, true);
        socket_.setSink(this);
    }

private:
    struct Cancel {
        WaitOp* op;
        void operator()(asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) op->finish(0, asio::error::operation_aborted, true);
        }
    };

    ~WaitOp() override {
        if (socket_.is_open()) socket_.setSink(nullptr);
    }

    void onReady(int, Events events) override {
        if (events & want_) finish(events, {}, false);
    }
    void abandon() override { delete this; }

    // A completion from the start or a cancellation goes through the loop's
    // queue; one from an event is already there and runs at once.
    void finish(Events events, std::error_code ec, bool post) {
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(handler_);
        asio::io_context& loop = socket_.loop();
        delete this;
        if (post) {
            asio::post(loop, [h = std::move(h), ec, events]() mutable { std::move(h)(ec, events); });
        } else {
            std::move(h)(ec, events);
        }
    }

    Socket& socket_;
    Events want_;
    Handler handler_;
};

}  // namespace detail

// Waits until the socket shows any of `want` (an error or a hang-up ends
// every wait too), and completes with the events that ended it, or with
// operation_aborted when cancelled through its cancellation slot. The socket
// must not have a sink of its own meanwhile, and must outlive the wait.
template <class Token>
auto asyncWait(Socket& socket, Events want, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Events)>(
        [&socket, want](auto handler) {
            using Handler = decltype(handler);
            (new detail::WaitOp<Handler>(socket, want | EPOLLERR | EPOLLHUP, std::move(handler)))->start();
        },
        token);
}

}  // namespace quelvane
