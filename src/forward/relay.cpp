#include "forward/relay.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// Checks of whether the last bytes written to a side that is to be reset
// have been acknowledged: the kernel tells nobody when that happens.
constexpr auto kFirstLingerCheck = std::chrono::milliseconds(1);
constexpr auto kLingerCheckLimit = std::chrono::milliseconds(50);

// What one read or write came to. Failed is the failure of the socket the
// call was made on; WriteFailed, from a read that also wrote, the failure of
// the destination.
enum class Io { Progress, Again, End, Refused, Failed, WriteFailed };

// One relayed pair. It takes both sockets' events and belongs to the loop
// until both directions have ended, or until the last bytes of a side that
// failed have reached the other side; a call running on its behalf (an
// event, a turn handed back to the loop, a deadline) holds a reference
// meanwhile. An idle pair costs this object and its two sockets: no pending
// operation, no pipe, no buffer, no deadline.
class Pair final : public ReadySink, LoopTask, Work {
public:
    Pair(Socket client, Socket backend, const RelayOptions& options)
        : LoopTask(client.loop()), sockets_{std::move(client), std::move(backend)},
          graceMs_(static_cast<uint32_t>(options.Grace.count())), copy_(options.Mode == RelayMode::Copy),
          clientFailed_(options.ClientFailed) {
        ++live;
    }

    ~Pair() override {
        if (grace_) home().disarm(*grace_);
        for (Direction& d : dirs_) discard(d);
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
    using Clock = Deadline::Clock;

    // What a direction waits for.
    enum class Wait : uint8_t { Source, Destination, Turn, Ended };

    // Made when a side fails, and only then: the time the other side has to
    // take that side's last bytes, and the checks of whether it has.
    class Grace final : public Deadline {
    public:
        Grace(Pair& pair, Clock::time_point until) : Until(until), pair_(pair) {}
        const Clock::time_point Until;
        Clock::duration NextCheck = kFirstLingerCheck;

    private:
        void expire() override { pair_.graceCheck(); }
        void drop() noexcept override { pair_.drop(); }
        Pair& pair_;
    };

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
    void release(Direction& d);
    void discard(Direction& d);
    // Socket `s` has failed; the other one is reset once s's last bytes are
    // through.
    void failed(int s);
    void endWithReset(int healthy);
    void linger();
    void graceCheck();
    // A direction's turn handed back to the loop: a bulk transfer whose two
    // ends keep up lets the loop's other connections run. The pair is the
    // work posted, for both directions, and holds a reference while queued.
    void yield(int dir);
    void run() override;
    void discard() noexcept override { unref(); }
    void close(bool reset);

    Socket sockets_[2];
    Direction dirs_[2];
    std::unique_ptr<Grace> grace_;  // once a side has failed
    uint32_t refs_ = 1;             // the loop's, until the pair closes
    uint32_t graceMs_;
    bool copy_;           // splice refused, out of descriptors for pipes, or asked for
    bool clientFailed_;   // before the relay began
    uint8_t turns_ = 0;   // the directions whose turn was handed back to the loop (bits)
    uint8_t failed_ = 0;  // the sockets whose connection failed (bits)
    bool lingering_ = false;  // the failed side is closed; the other waits for its last bytes to leave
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
            givePipe(home(), d.pipe);  // nothing entered it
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
        if (classify(sent) != Io::Again) return Io::WriteFailed;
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
    if (clientFailed_) return failed(0);
    // What arrived before the relay began was seen by the sockets already.
    for (int dir : {0, 1})
        if (!closed_ && dirs_[dir].wait == Wait::Source && (sockets_[dir].seen() & kReadable)) pump(dir);
}

void Pair::onReady(int socket, Events events) {
    if (closed_) return;
    Ref hold(this);
    if (lingering_) {
        // The side waiting for its last bytes failed meanwhile: there is
        // nothing left to wait for.
        if (events & EPOLLERR) close(true);
        return;
    }
    if (events & EPOLLERR) {
        // A reset, or a keep-alive that gave up. Bytes that came before it
        // are still queued and are read first; reading the error clears it,
        // so the pair keeps it in mind.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sockets_[socket].native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            failed(socket);
            return;
        }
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
            default: return failed(1 - dir);  // EPIPE, ECONNRESET: the destination is gone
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
                // After a failure of the source, its end is that failure.
                release(d);
                d.wait = Wait::Ended;
                if (failed_ & (1u << dir)) return endWithReset(1 - dir);
                if (dirs_[1 - dir].wait == Wait::Ended) return close(false);
                ::shutdown(dst, SHUT_WR);
                return;
            case Io::WriteFailed: return failed(1 - dir);
            default:
                // The source failed; everything it sent before has been written.
                release(d);
                d.wait = Wait::Ended;
                return failed(dir);
        }
    }
}

// Nothing in flight: an idle direction keeps neither pipe nor buffer.
void Pair::release(Direction& d) {
    if (d.pipe) givePipe(home(), d.pipe);
    d.buffer.reset();
}

// Drops what a direction has in flight. A pipe that may still hold bytes is
// closed: in the pool it would hand them to another pair.
void Pair::discard(Direction& d) {
    if (d.pipe) {
        if (d.inFlight > 0 && !d.buffer) closePipe(home(), d.pipe);
        else givePipe(home(), d.pipe);
    }
    d.buffer.reset();
    d.inFlight = 0;
    d.offset = 0;
}

// Called at most once per socket. The other side still gets what `s` sent
// before it failed (its reads return those bytes first, then an end), and is
// reset once it has them or the grace has run out; what was on its way to
// `s` is dropped. Both failed: nothing is left to pass on.
void Pair::failed(int s) {
    if (failed_ & (1u << s)) return;
    failed_ |= static_cast<uint8_t>(1u << s);
    if (failed_ == 3) return close(true);
    if (!grace_) {
        grace_ = std::make_unique<Grace>(*this, Clock::now() + std::chrono::milliseconds(graceMs_));
        home().arm(*grace_, grace_->Until);
    }
    Direction& into = dirs_[1 - s];
    discard(into);
    into.wait = Wait::Ended;
    switch (dirs_[s].wait) {
        case Wait::Ended: return endWithReset(1 - s);
        case Wait::Source: return yield(s);  // read on to the end of what it sent
        default: return;  // goes on once its destination has room, or its turn comes
    }
}

// The failed side's last bytes have been written to `healthy`. The failed
// side is closed now; `healthy` is reset once its peer has acknowledged
// everything: a reset discards what the socket has not yet sent.
void Pair::endWithReset(int healthy) {
    sockets_[1 - healthy].abort();
    for (Direction& d : dirs_) {
        discard(d);
        d.wait = Wait::Ended;
    }
    lingering_ = true;
    linger();
}

void Pair::linger() {
    Socket& healthy = sockets_[0].is_open() ? sockets_[0] : sockets_[1];
    int unacknowledged = 0;
    if (::ioctl(healthy.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return close(true);
    const auto now = Clock::now();
    if (now >= grace_->Until) return close(true);
    home().arm(*grace_, std::min(now + grace_->NextCheck, grace_->Until));
    grace_->NextCheck = std::min<Clock::duration>(grace_->NextCheck * 2, kLingerCheckLimit);
}

// Either the grace is over, and the other side is reset all the same, or
// it is time to look again whether the last bytes have been taken.
void Pair::graceCheck() {
    if (closed_) return;
    Ref hold(this);
    if (lingering_ && Clock::now() < grace_->Until) return linger();
    close(true);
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
        if ((turns & (1u << dir)) && !closed_ && dirs_[dir].wait == Wait::Turn)
            Droppable::guard(*this, [this, dir] { pump(dir); });
}

// Closes both sockets, the backend first; the last Ref frees the pair. A
// failed pair (a reset, a failed write) closes both with a reset, so that a
// stream cut short never reaches the other peer as an orderly end.
void Pair::close(bool reset) {
    if (closed_) return;
    closed_ = true;
    if (grace_) home().disarm(*grace_);
    for (Socket* s : {&sockets_[1], &sockets_[0]}) {
        if (reset) s->abort();
        else s->close();
    }
    unref();
}

std::atomic<size_t> Pair::live{0};

}  // namespace

void startRelay(Socket client, Socket backend, RelayOptions options) {
    Pair* pair;
    try {
        pair = new Pair(std::move(client), std::move(backend), options);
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
