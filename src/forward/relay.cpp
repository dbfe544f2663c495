#include "forward/relay.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <memory>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "forward/pipes.hpp"

namespace quelvane {
namespace {

// Small reads are copied through the loop's scratch buffer: for the small
// packets of a game that costs less than a trip through a pipe. A read that
// fills the scratch buffer starts a bulk transfer, which goes by splice.
constexpr uint32_t kScratchSize = 16 * 1024;
constexpr int kReadsPerTurn = 8;

// What one read or write came to.
enum class Io { Progress, Again, End, Refused, Failed };

// One relayed pair. It takes both sockets' events and belongs to the loop
// until both directions have ended or either fails; a call running on its
// behalf (an event, a turn handed back to the loop) holds a reference
// meanwhile. An idle pair costs this object and its two sockets: no pending
// operation, no pipe, no buffer.
class Pair final : public ReadySink, LoopTask, Work {
public:
    Pair(Socket client, Socket backend, RelayMode mode)
        : LoopTask(client.loop()), sockets_{std::move(client), std::move(backend)},
          copy_(mode == RelayMode::Copy) {
        ++live;
    }

    ~Pair() override {
        for (Direction& d : dirs_) {
            if (!d.pipe) continue;
            if (d.inFlight > 0 && !d.buffer) closePipe(d.pipe);  // bytes that will never arrive
            else givePipe(d.pipe);
        }
        sockets_[1].close();
        sockets_[0].close();
        --live;
    }

    // In the process: a pair may end on another thread than the one it was
    // made on (abandoned when its loop is destroyed at shutdown).
    static std::atomic<size_t> live;

    class Ref {
    public:
        explicit Ref(Pair* p) : p_(p) { ++p_->refs_; }
        // Takes over a reference counted already.
        struct Adopt {};
        Ref(Pair* p, Adopt) : p_(p) {}
        Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        ~Ref() {
            if (p_) p_->unref();
        }
        Pair* operator->() const { return p_; }

    private:
        Pair* p_;
    };

    void start();

private:
    // What a direction waits for.
    enum class Wait : uint8_t { Source, Destination, Turn, Ended };

    struct Direction {
        Pipe pipe;                       // while a bulk transfer is in flight
        std::unique_ptr<char[]> buffer;  // what a full destination did not take of a small read
        uint32_t inFlight = 0;           // read from the source, not yet written: in buffer, else in pipe
        uint32_t offset = 0;             // of those in the buffer, the first
        bool bulk = false;               // the last read filled the scratch buffer
        Wait wait = Wait::Source;
    };

    void onReady(int socket, Events events) override;
    void abandon() override { close(false); }
    void drop() noexcept override { close(true); }
    void unref() {
        if (--refs_ == 0) delete this;
    }

    // Direction 0 moves client to backend, direction 1 backend to client.
    void pump(int dir);
    Io fill(int dir, size_t& got, bool& drained);
    Io flush(Direction& d, int dst);
    static void release(Direction& d);
    // A direction's turn handed back to the loop: a bulk transfer whose two
    // ends keep up lets the loop's other connections run. The pair is the
    // work posted, for both directions, and holds a reference while queued.
    void yield(int dir);
    void run() override;
    void discard() noexcept override { unref(); }
    void close(bool reset);

    Socket sockets_[2];
    Direction dirs_[2];
    uint32_t refs_ = 1;  // the loop's, until the pair closes
    bool copy_;          // splice refused, out of descriptors for pipes, or asked for
    uint8_t turns_ = 0;  // the directions whose turn was handed back to the loop (bits)
    bool closed_ = false;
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

bool queueEmpty(int socket) {
    int queued = 0;
    return ::ioctl(socket, SIOCINQ, &queued) == 0 && queued == 0;
}

// Reads what the source has (nothing is in flight) and passes on at once
// what the destination takes; the rest stays in flight. `drained` tells
// whether the read took everything there was.
Io Pair::fill(int dir, size_t& got, bool& drained) {
    Direction& d = dirs_[dir];
    Socket& source = sockets_[dir];
    const int src = source.native_handle(), dst = sockets_[1 - dir].native_handle();
    ssize_t n;
    if (d.bulk && !copy_) {
        if (!d.pipe) d.pipe = takePipe(home());
        if (d.pipe) {
            const size_t room = d.pipe.Capacity;
            do n = ::splice(src, nullptr, d.pipe.WriteFd, nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            while (n < 0 && errno == EINTR);
            Io io = classify(n);
            if (io == Io::Progress) {
                d.inFlight = static_cast<uint32_t>(n);
                d.bulk = n >= kScratchSize;
                got = static_cast<size_t>(n);
                // A pipe has a slot per fragment of the socket's data, so it
                // can be full with fewer bytes than its capacity: a short
                // splice proves nothing until the socket's queue is empty.
                drained = got < room && queueEmpty(src) && drainedBy(source, got, room);
                return io;
            }
            if (io == Io::Failed) return io;
            givePipe(d.pipe);  // nothing entered it
            // splice stops at an urgent mark and then reports EAGAIN, or 0
            // once a FIN is queued behind the mark, while the socket stays
            // readable: "nothing moved" is neither an end of stream nor a
            // reason to wait. recv passes the mark and says which it is.
            if (io == Io::Refused) copy_ = true;
        } else {
            copy_ = true;  // out of descriptors for pipes: copy instead
        }
    }

    thread_local char scratch[kScratchSize];
    do n = ::recv(src, scratch, kScratchSize, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    Io io = classify(n);
    if (io == Io::Again) markDrained(source);
    if (io != Io::Progress) return io == Io::Refused ? Io::Failed : io;
    got = static_cast<size_t>(n);
    d.bulk = got == kScratchSize;
    drained = drainedBy(source, got, kScratchSize);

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

void Pair::start() {
    sockets_[0].setSink(this, 0);
    sockets_[1].setSink(this, 1);
    // What arrived before the relay began was seen by the sockets already.
    for (int dir : {0, 1})
        if (!closed_ && (sockets_[dir].seen() & kReadable)) pump(dir);
}

void Pair::onReady(int socket, Events events) {
    if (closed_) return;
    Ref hold(this);
    if (events & EPOLLERR) {
        // A reset, or a keep-alive that gave up: whichever direction it
        // concerns, the pair ends, even a direction that is not reading (it
        // may wait for its destination, or have ended).
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sockets_[socket].native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return close(true);
        sockets_[socket].used(EPOLLERR);
    }
    if (dirs_[socket].wait == Wait::Source && (events & kReadable)) pump(socket);
    if (!closed_ && dirs_[1 - socket].wait == Wait::Destination && (events & kWritable)) pump(1 - socket);
}

void Pair::pump(int dir) {
    Direction& d = dirs_[dir];
    const int dst = sockets_[1 - dir].native_handle();
    d.wait = Wait::Source;
    bool drained = false;
    for (int reads = 0; !closed_; ++reads) {
        switch (flush(d, dst)) {
            case Io::Progress: break;
            case Io::Again:
                sockets_[1 - dir].used(EPOLLOUT);
                d.wait = Wait::Destination;
                return;
            default: return close(true);  // EPIPE, ECONNRESET: the destination is gone
        }
        // A read that took everything there was: the next event says when
        // more has come. Long reads mean a bulk transfer: keep reading.
        if (drained) return release(d);
        // A transfer whose two ends keep up could keep the loop for itself:
        // after a few full reads it lets the loop's other connections run.
        if (reads == kReadsPerTurn) return yield(dir);
        size_t got = 0;
        switch (fill(dir, got, drained)) {
            case Io::Progress: continue;
            case Io::Again: return release(d);
            case Io::End:
                // Everything read has been written: pass the end of stream on,
                // unless the other way has ended too and both are about to close.
                release(d);
                d.wait = Wait::Ended;
                if (dirs_[1 - dir].wait == Wait::Ended) return close(false);
                ::shutdown(dst, SHUT_WR);
                return;
            default: return close(true);
        }
    }
}

// Nothing in flight: an idle direction keeps neither pipe nor buffer.
void Pair::release(Direction& d) {
    if (d.pipe) givePipe(d.pipe);
    d.buffer.reset();
}

void Pair::yield(int dir) {
    dirs_[dir].wait = Wait::Turn;
    if (!turns_) {
        ++refs_;
        sockets_[dir].loop().post(*this);
    }
    turns_ |= static_cast<uint8_t>(1u << dir);
}

void Pair::run() {
    Ref self(this, Ref::Adopt{});
    const uint8_t turns = std::exchange(turns_, 0);
    for (int dir : {0, 1})
        if ((turns & (1u << dir)) && !closed_) Droppable::guard(*this, [this, dir] { pump(dir); });
}

// Closes both sockets, the backend first; the last Ref frees the pair. A
// failed pair (a reset, a failed write) closes both with a reset, so that a
// stream cut short never reaches the other peer as an orderly end.
void Pair::close(bool reset) {
    if (closed_) return;
    closed_ = true;
    for (Socket* s : {&sockets_[1], &sockets_[0]}) {
        if (reset) s->abort();
        else s->close();
    }
    unref();
}

std::atomic<size_t> Pair::live{0};

}  // namespace

void startRelay(Socket client, Socket backend, RelayMode mode) {
    Pair* pair;
    try {
        pair = new Pair(std::move(client), std::move(backend), mode);
    } catch (...) {
        cut(backend, client);
        throw;
    }
    // Held while the pair starts, so that closing it cannot free it under us.
    Pair::Ref hold(pair);
    Droppable::guard(*pair, [pair] { pair->start(); });
}

size_t relaysInProgress() { return Pair::live.load(); }

}  // namespace quelvane
