#pragma once
// The socket of every connection: a non-blocking descriptor and its place in
// the loop's epoll set (loop.hpp). An idle socket costs the
// descriptor and one small watch; waiting for it allocates nothing.
#include <expected>
#include <system_error>
#include <utility>

#include "platform/loop.hpp"

namespace quelvane {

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
    static std::expected<Socket, std::error_code> adopt(Loop& loop, int fd) noexcept;

    bool is_open() const noexcept { return w_ != nullptr; }
    int native_handle() const noexcept { return w_ ? w_->fd : -1; }
    Loop& loop() const noexcept { return w_->home; }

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

// Closes a descriptor that is in no set with a reset (SO_LINGER 0): the peer
// must not take a stream cut short for an orderly end.
void closeWithReset(int fd) noexcept;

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

}  // namespace quelvane
