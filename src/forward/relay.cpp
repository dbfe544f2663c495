#include "forward/relay.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

#include "forward/pipes.hpp"

namespace quelvane {
namespace {

// Small reads are copied through the loop's scratch buffer: for the small
// packets of a game that costs less than a trip through a pipe. A read that
// fills the scratch buffer starts a bulk transfer, which goes by splice.
constexpr uint32_t kScratchSize = 16 * 1024;
constexpr int kReadsPerTurn = 8;

// Waits of idle pairs may last for hours: each gets a block of its own size
// rather than a recycled one that may be several times larger.
const std::allocator<void> exactSize;

// What one read or write came to.
enum class Io { Progress, Again, End, Refused, Failed };

// One relayed pair. It is owned by the operations pending on its sockets and
// by the call running on its behalf (each holds a Ref), so that an idle pair
// costs this object, its two sockets and one pending wait per direction: no
// coroutine frames, no pipe, no buffer. The last Ref closes both sockets.
class Pair {
public:
    Pair(Socket client, Socket backend, RelayMode mode)
        : sockets_{std::move(client), std::move(backend)}, copy_(mode == RelayMode::Copy) {
        ++live;
    }

    ~Pair() {
        for (Direction& d : dirs_) {
            if (!d.pipe) continue;
            if (d.inFlight > 0 && !d.buffer) closePipe(d.pipe);  // bytes that will never arrive
            else givePipe(d.pipe);
        }
        std::error_code ignored;
        sockets_[1].close(ignored);
        sockets_[0].close(ignored);
        --live;
    }

    static thread_local size_t live;

    class Ref {
    public:
        explicit Ref(Pair* p) : p_(p) { ++p_->refs_; }
        Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        ~Ref() {
            if (p_ && --p_->refs_ == 0) delete p_;
        }
        Pair* operator->() const { return p_; }

    private:
        Pair* p_;
    };

    // Direction 0 moves client to backend, direction 1 backend to client.
    void pump(int dir);
    // Waits for the direction's source, holding nothing but the wait.
    void idle(int dir);

private:
    struct Direction {
        Pipe pipe;                       // while a bulk transfer is in flight
        std::unique_ptr<char[]> buffer;  // what a full destination did not take of a small read
        uint32_t inFlight = 0;           // read from the source, not yet written: in buffer, else in pipe
        uint32_t offset = 0;             // of those in the buffer, the first
        bool bulk = false;               // the last read filled the scratch buffer
        bool ended = false;
    };

    Io fill(Direction& d, int src, int dst, size_t& got);
    Io flush(Direction& d, int dst);
    static void release(Direction& d);
    void waitFor(int dir, int socket, Socket::wait_type what);
    void yield(int dir);
    void watchErrors(int socket);
    template <class Start>
    void orFail(Start start);
    void onErrorWatch(int socket);
    void finish();
    void fail();

    Socket sockets_[2];
    Direction dirs_[2];
    uint32_t refs_ = 0;
    bool copy_;  // splice refused, out of descriptors for pipes, or asked for
    bool failed_ = false;
    bool watched_[2] = {false, false};  // a wait for errors is pending on the socket
};

Io classify(ssize_t n) {
    if (n > 0) return Io::Progress;
    if (n == 0) return Io::End;
    switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
            return Io::Again;
        case EINVAL:
        case ENOSYS:
            return Io::Refused;
        default:
            return Io::Failed;
    }
}

// Reads what the source has (nothing is in flight) and passes on at once
// what the destination takes; the rest stays in flight.
Io Pair::fill(Direction& d, int src, int dst, size_t& got) {
    ssize_t n;
    if (d.bulk && !copy_) {
        if (!d.pipe) d.pipe = takePipe();
        if (d.pipe) {
            do n = ::splice(src, nullptr, d.pipe.WriteFd, nullptr, kPipeCapacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            while (n < 0 && errno == EINTR);
            Io io = classify(n);
            if (io == Io::Progress) {
                d.inFlight = static_cast<uint32_t>(n);
                d.bulk = n >= kScratchSize;
                got = static_cast<size_t>(n);
                return io;
            }
            if (io == Io::Failed) return io;
            givePipe(d.pipe);  // nothing entered it
            // splice stops at an urgent mark and then reports EAGAIN, or 0
            // once a FIN is queued behind the mark, while the socket stays
            // readable: "nothing moved" is neither an end of stream nor a
            // reason to wait again. recv passes the mark and says which it is.
            if (io == Io::Refused) copy_ = true;
        } else {
            copy_ = true;  // out of descriptors for pipes: copy instead
        }
    }

    thread_local char scratch[kScratchSize];
    do n = ::recv(src, scratch, kScratchSize, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    Io io = classify(n);
    if (io != Io::Progress) return io == Io::Refused ? Io::Failed : io;
    got = static_cast<size_t>(n);
    d.bulk = got == kScratchSize;

    ssize_t sent;
    do sent = ::send(dst, scratch, got, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (classify(sent) != Io::Again) return Io::Failed;
        sent = 0;
    }
    if (static_cast<size_t>(sent) < got) {
        if (!d.buffer) d.buffer = std::make_unique<char[]>(kScratchSize);
        d.inFlight = static_cast<uint32_t>(got - static_cast<size_t>(sent));
        d.offset = 0;
        std::memcpy(d.buffer.get(), scratch + sent, d.inFlight);
    }
    return Io::Progress;
}

// Writes what is in flight to the destination, as much as it takes.
Io Pair::flush(Direction& d, int dst) {
    while (d.inFlight > 0) {
        ssize_t n;
        if (d.buffer) n = ::send(dst, d.buffer.get() + d.offset, d.inFlight, MSG_NOSIGNAL | MSG_DONTWAIT);
        else n = ::splice(d.pipe.ReadFd, nullptr, dst, nullptr, d.inFlight, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR) continue;
        Io io = classify(n);
        if (io != Io::Progress) return io == Io::Again ? Io::Again : Io::Failed;
        d.inFlight -= static_cast<uint32_t>(n);
        d.offset += static_cast<uint32_t>(n);
    }
    d.buffer.reset();  // in flight only while the destination was full
    return Io::Progress;
}

void Pair::pump(int dir) {
    Direction& d = dirs_[dir];
    const int src = sockets_[dir].native_handle();
    const int dst = sockets_[1 - dir].native_handle();
    bool shortRead = false;
    for (int reads = 0; !failed_; ++reads) {
        switch (flush(d, dst)) {
            case Io::Progress: break;
            case Io::Again: return waitFor(dir, 1 - dir, Socket::wait_write);
            default: return fail();  // EPIPE, ECONNRESET: the destination is gone
        }
        // A short read means the source had no more at that moment: wait
        // rather than ask again, since the wait reports at once what has
        // arrived meanwhile. Long reads mean a bulk transfer: keep reading.
        if (shortRead) return idle(dir);
        // A transfer whose two ends keep up could keep the loop for itself:
        // after a few full reads it lets the loop's other connections run.
        if (reads == kReadsPerTurn) return yield(dir);
        size_t got = 0;
        switch (fill(d, src, dst, got)) {
            case Io::Progress:
                shortRead = got < kScratchSize;
                continue;
            case Io::Again: return idle(dir);
            case Io::End:
                // Everything read has been written: pass the end of stream on,
                // unless the other way has ended too and both are about to close.
                release(d);
                d.ended = true;
                if (dirs_[1 - dir].ended) return finish();
                ::shutdown(dst, SHUT_WR);
                // The source is not read again, but a reset of it still ends
                // the pair: otherwise a client that half-closed and then
                // vanished would be held for as long as its backend is quiet.
                return watchErrors(dir);
            default: return fail();
        }
    }
}

// Nothing in flight: an idle direction keeps neither pipe nor buffer.
void Pair::release(Direction& d) {
    if (d.pipe) givePipe(d.pipe);
    d.buffer.reset();
}

// Starting a wait allocates, and that alone can fail on the data path: the
// pair then ends as on any other failure instead of losing a direction.
template <class Start>
void Pair::orFail(Start start) {
    try {
        start();
    } catch (...) {
        fail();
    }
}

void Pair::yield(int dir) {
    orFail([&] {
        asio::post(sockets_[dir].get_executor(), asio::bind_allocator(exactSize, [self = Ref(this), dir] {
            if (!self->failed_) self->pump(dir);
        }));
    });
}

void Pair::idle(int dir) {
    release(dirs_[dir]);
    waitFor(dir, dir, Socket::wait_read);
}

void Pair::waitFor(int dir, int socket, Socket::wait_type what) {
    // While a direction waits for its destination, nothing may be waiting on
    // its source (the other direction may be reading the destination's
    // side): a reset of the source must still end the pair.
    if (socket != dir) watchErrors(dir);
    orFail([&] {
        sockets_[socket].async_wait(what, asio::bind_allocator(exactSize, [self = Ref(this), dir](std::error_code ec) {
            if (self->failed_) return;
            if (ec) return self->fail();
            self->pump(dir);
        }));
    });
}

// Waits for an error on the socket (a reset, a keep-alive that gave up). The
// reactor also reports urgent data this way: the urgent byte is taken out of
// band, as a reader without SO_OOBINLINE never sees it, and the watch goes on.
// One watch per socket at a time; it lasts until the pair ends.
void Pair::watchErrors(int socket) {
    if (watched_[socket]) return;
    watched_[socket] = true;
    orFail([&] {
        sockets_[socket].async_wait(Socket::wait_error, asio::bind_allocator(exactSize, [self = Ref(this), socket](std::error_code ec) {
            self->watched_[socket] = false;
            if (ec == asio::error::operation_aborted || self->failed_) return;
            if (ec) return self->fail();
            self->onErrorWatch(socket);
        }));
    });
}

void Pair::onErrorWatch(int socket) {
    if (dirs_[0].ended && dirs_[1].ended) return;
    const int fd = sockets_[socket].native_handle();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail();
    char urgent;
    if (::recv(fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT) == 1) return watchErrors(socket);
    // Otherwise both ways of the socket have shut down: the directions see the
    // end of stream themselves, and watching again would only wake at once.
}

// Ends every wait on the pair; the last Ref then closes both sockets. Called
// once both directions have ended (only the wait for a reset is left), or on
// a failure.
void Pair::finish() {
    std::error_code ignored;
    sockets_[0].cancel(ignored);
    sockets_[1].cancel(ignored);
}

// Ends both directions at once: the other direction's wait ends with
// operation_aborted, and the last Ref closes both sockets. Both are closed
// with a reset, so that a stream cut short by a reset or a failed write never
// reaches the other peer as an orderly end.
void Pair::fail() {
    failed_ = true;
    for (Socket& s : sockets_) {
        linger abort{1, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    finish();
}

thread_local size_t Pair::live = 0;

}  // namespace

void startRelay(Socket client, Socket backend, RelayMode mode) {
    // Held while the first waits start, so that a failure to start one
    // cannot free the pair under the other.
    Pair::Ref pair(new Pair(std::move(client), std::move(backend), mode));
    // A wait reports bytes that are there already, so nothing is read before
    // either side is ready.
    pair->idle(0);
    pair->idle(1);
}

size_t relaysInProgress() { return Pair::live; }

}  // namespace quelvane
