#include "server/listener.hpp"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/hostport.hpp"
#include "platform/log.hpp"
#include "platform/sockopt.hpp"
#include "platform/sysctl.hpp"

namespace quelvane {
namespace {

int listenBacklog() {
    auto v = readSysctl("/proc/sys/net/core/somaxconn");
    return v && *v > 0 && *v <= INT_MAX ? static_cast<int>(*v) : 128;
}

Error listenError(const std::string& listen, const char* call, int err) {
    std::error_code ec(err, std::system_category());
    return makeError(fmt::format("listen tcp {}: {}: {}", listen, call, ec.message()), ec);
}

bool isWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// Where to bind: every local address (dual-stack) for a wildcard host,
// otherwise the host's address, IPv4 first when it has both.
std::expected<sockaddr_storage, Error> bindAddress(const std::string& listen, const HostPort& hp, bool& dualStack) {
    sockaddr_storage ss{};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    dualStack = isWildcard(hp.Host);
    addrinfo* res = nullptr;
    const std::string host(hp.Host), port(hp.Port);
    int rc = ::getaddrinfo(dualStack ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return std::unexpected(makeError(fmt::format("listen tcp {}: {}", listen, gai_strerror(rc))));
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next)
        if (a->ai_family == (dualStack ? AF_INET6 : AF_INET)) {
            pick = a;
            break;
        }
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ::freeaddrinfo(res);
    if (dualStack && ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(ss).sin6_addr = in6addr_any;
    return ss;
}

socklen_t lengthOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A socket of the address's family, not bound yet; dual-stack for the
// wildcard of IPv6 (what listenAddress gives for a wildcard host).
std::expected<int, Error> socketFor(const std::string& listen, const sockaddr_storage& addr) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(listenError(listen, "socket", errno));
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (addr.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr))
        if (auto r = setV6Only(fd, false); !r) {
            ::close(fd);
            return std::unexpected(r.error());
        }
    return fd;
}

}  // namespace

std::expected<sockaddr_storage, Error> listenAddress(const std::string& listen) {
    SplitResult split = splitHostPort(listen);
    if (!split.Ok) return std::unexpected(makeError(fmt::format("listen tcp {}: {}", listen, split.Problem)));
    // A service name ("minecraft") is looked up below; a number must fit 16 bits.
    const std::string_view port = split.Value.Port;
    bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    if ((numeric || port.empty()) && parsePort(port) < 0)
        return std::unexpected(makeError(fmt::format("listen tcp {}: invalid port", listen)));
    bool dualStack = false;
    return bindAddress(listen, split.Value, dualStack);
}

std::expected<int, Error> openListener(const std::string& listen) {
    auto addr = listenAddress(listen);
    if (!addr) return std::unexpected(addr.error());
    auto made = socketFor(listen, *addr);
    if (!made) return std::unexpected(made.error());
    const int fd = *made;
    auto fail = [&](Error e) {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    if (auto r = setReuseAddress(fd); !r) return fail(r.error());
    if (auto r = setConnectionOptions(fd); !r) return fail(r.error());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), lengthOf(*addr)) != 0)
        return fail(listenError(listen, "bind", errno));
    if (::listen(fd, listenBacklog()) != 0) return fail(listenError(listen, "listen", errno));
    return fd;
}

// A held address serves no connection (its owner resets what reaches it):
// its queue only needs room for the few that arrive before the steering.
constexpr int kHoldBacklog = 8;

std::expected<int, Error> holdAddress(const std::string& listen) {
    auto addr = listenAddress(listen);
    if (!addr) return std::unexpected(addr.error());
    auto made = socketFor(listen, *addr);
    if (!made) return std::unexpected(made.error());
    const int fd = *made;
    auto fail = [&](const char* call) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(listenError(listen, call, err));
    };
    if (auto r = setReuseAddress(fd); !r) {
        ::close(fd);
        return std::unexpected(r.error());
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), lengthOf(*addr)) != 0) return fail("bind");
    if (::listen(fd, kHoldBacklog) != 0) return fail("listen");
    return fd;
}

namespace {

// Sockets a loop may hold beyond the least loaded loop before it passes new
// connections on. With few connections every one counts: a bulk transfer
// keeps its loop's CPU busy, and three of eight streams on one loop of four
// leave another loop half idle, so a new connection goes to the least
// loaded loop. With many, an eighth of the least loaded loop's sockets:
// short connections come and go faster than a handoff (a wake-up of the
// other loop) pays for, and their number evens out by itself.
unsigned allowedImbalance(unsigned leastLoad) { return leastLoad / 8; }
// Accepts per event. In a burst the kernel has finished the handshakes and
// queues the connections: accepting in large batches keeps that queue from
// overflowing, which costs a client a second (its SYN is sent again).
constexpr int kAcceptsPerEvent = 64;
constexpr auto kLogPause = std::chrono::milliseconds(10);
// Out of descriptors or kernel memory, accepting again at once fails again at
// once: a loop would spin and log a line per try. It waits until one of its
// own descriptors is closed, or this long for those freed elsewhere.
constexpr auto kResourcePause = std::chrono::milliseconds(100);

// What a failed accept leaves short until something is freed.
bool shortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// A connection on its way to another loop. Should it never get there (no
// memory for the handoff, or the loop ends first), the client sees a reset.
class Handoff {
public:
    explicit Handoff(int fd) noexcept : fd_(fd) {}
    Handoff(Handoff&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Handoff& operator=(Handoff&&) = delete;
    ~Handoff() {
        if (fd_ >= 0) closeWithReset(fd_);
    }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Serves a connection on the loop that will own it.
void serve(Loop& loop, int fd, const PeerAddress& peer, const Shared& shared) {
    auto client = Socket::adopt(loop, fd);
    if (!client) return logf("accept: {}", client.error().message());
    try {
        handleConn(std::move(*client), peer, shared);
    } catch (...) {
        // That connection's work has been dropped; accepting goes on.
        logDroppedConnection(std::current_exception());
    }
}

}  // namespace

// Connections passed to one loop by the others. Waking the loop allocates
// nothing: the inbox is the work posted, at most once until it has run, and
// its lists keep their room from one batch to the next.
class Inbox final : public Work {
public:
    Inbox(Loop& loop, const Shared& shared) : loop_(loop), shared_(shared) {}
    ~Inbox() {
        // The loops have stopped by now; what still waits is reset.
        if (posted_) loop_.withdraw(*this);
    }

    // From another loop's thread. Throws only std::bad_alloc, and then the
    // client sees a reset.
    void pass(Handoff fd, const PeerAddress& peer) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(Arrival{std::move(fd), peer});
            // Under the lock: the loop takes the arrival only after this.
            arriving_.fetch_add(1, std::memory_order_relaxed);
            wake = !std::exchange(posted_, true);
        }
        if (wake) loop_.postFromAnyThread(*this);
    }

    // Connections passed to the loop and not yet served there: its load does
    // not count them yet, and a loop that passes several before the first is
    // served must not take this loop for idle each time.
    unsigned arriving() const noexcept { return arriving_.load(std::memory_order_relaxed); }

private:
    struct Arrival {
        Handoff Fd;
        PeerAddress Peer;
    };

    void run() override {
        {
            std::lock_guard lock(mutex_);
            serving_.swap(waiting_);
            posted_ = false;
        }
        for (Arrival& a : serving_) {
            serve(loop_, a.Fd.release(), a.Peer, shared_);
            arriving_.fetch_sub(1, std::memory_order_relaxed);
        }
        serving_.clear();
    }

    Loop& loop_;
    const Shared& shared_;
    std::mutex mutex_;
    std::vector<Arrival> waiting_;  // under mutex_
    std::vector<Arrival> serving_;  // the loop's own
    bool posted_ = false;           // under mutex_
    std::atomic<unsigned> arriving_{0};  // added under mutex_, taken by the loop
};

class Acceptor final : public ReadySink, Deadline {
public:
    Acceptor(Loops& loops, unsigned index, int listenFd, const Shared& shared,
             const std::vector<std::unique_ptr<Inbox>>& inboxes)
        : loops_(loops), index_(index), loop_(loops.loop(index)), listenFd_(listenFd), shared_(shared),
          inboxes_(&inboxes) {}

    ~Acceptor() {
        loop_.disarm(*this);
        loop_.forgetOnRetire(*this);
        if (!watch_) return;
        if (paused_ == Pause::None) loop_.remove(*watch_);
        loop_.retire(watch_);
    }

    std::error_code start() {
        std::error_code ec;
        // Level-triggered: connections left in the queue wake the loop again.
        watch_ = loop_.add(listenFd_, kEvents, ec);
        if (watch_) watch_->sink = this;
        return ec;
    }

private:
    static constexpr Events kEvents = EPOLLIN | EPOLLEXCLUSIVE;

    // Why the listening socket is out of this loop's set.
    enum class Pause : uint8_t {
        None,
        Log,        // the log cannot take more lines
        Resources,  // the last accept found no descriptor or kernel memory
    };

    // Never throws: whatever fails, even for want of memory, costs at most
    // the connection being accepted, and accepting goes on.
    void onReady(int, Events) override {
        if (paused_ != Pause::None) return;  // collected before the pause began
        try {
            // Every connection logs; while the log cannot take more lines,
            // connections wait in the listen queue instead.
            if (logBacklogged()) return pause(Pause::Log);
            for (int i = 0; i < kAcceptsPerEvent; ++i) {
                std::error_code ec = acceptOne();
                if (ec == std::errc::operation_would_block) return;
                if (!ec) continue;
                logf("accept: {}", ec.message());
                // The connection stays in the listen queue for a later try.
                if (shortOfResources(ec.value())) pause(Pause::Resources);
                return;
            }
        } catch (const std::exception& e) {
            logf("accept: {}", e.what());
        } catch (...) {
        }
    }

    // Returns would_block when none is waiting, and the error of a failed
    // accept.
    std::error_code acceptOne() {
        PeerAddress peer{};
        socklen_t peerLen = sizeof peer;
        int fd = ::accept4(listenFd_, &peer.Any, &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) return {};
            if (err == EAGAIN || err == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
            return std::error_code(err, std::system_category());
        }
        // Passing a connection to another loop costs a wake-up there; it is
        // worth it only to even out the loops.
        unsigned target = index_;
        for (unsigned i = 0; i < loops_.size(); ++i)
            if (loadOf(i) < loadOf(target)) target = i;
        const unsigned least = loadOf(target);
        if (target == index_ || loadOf(index_) <= least + allowedImbalance(least)) {
            serve(loop_, fd, peer, shared_);
            return {};
        }
        (*inboxes_)[target]->pass(Handoff(fd), peer);
        return {};
    }

    // A loop's sockets and the connections on their way to it.
    unsigned loadOf(unsigned i) const { return loops_.load(i) + (*inboxes_)[i]->arriving(); }

    // The listening socket leaves this loop's set: until the log has room,
    // looked at every 10 ms; or, short of resources, until a descriptor of
    // this loop is closed or 100 ms have passed. One pause at a time, for
    // its latest reason.
    void pause(Pause reason) {
        waitFor(reason);  // first: if it throws, nothing has changed
        if (paused_ == Pause::None) loop_.remove(*watch_);
        paused_ = reason;
    }

    // Arming cannot fail once the loop's deadlines have room for this one,
    // which the first pause makes.
    void waitFor(Pause reason) {
        loop_.arm(*this, Clock::now() + (reason == Pause::Log ? kLogPause : kResourcePause));
        if (reason == Pause::Resources) loop_.expireOnRetire(*this);
    }

    // The pause is over; the socket is back in the set before it ends. The
    // log is looked at whatever the reason: a pause for resources may end
    // with the log behind.
    void expire() override {
        loop_.forgetOnRetire(*this);
        if (logBacklogged()) return waitAgain(Pause::Log);
        if (std::error_code added = loop_.readd(*watch_, kEvents)) {
            logf("accept: {}", added.message());
            return waitAgain(Pause::Resources);
        }
        paused_ = Pause::None;
    }

    void waitAgain(Pause reason) noexcept {
        try {
            waitFor(reason);
            paused_ = reason;
        } catch (...) {
            // Out of memory all the same: the socket goes back into the set
            // rather than never.
            if (!loop_.readd(*watch_, kEvents)) paused_ = Pause::None;
        }
    }

    Loops& loops_;
    const unsigned index_;
    Loop& loop_;
    const int listenFd_;
    const Shared& shared_;
    const std::vector<std::unique_ptr<Inbox>>* inboxes_;  // one per loop
    Watch* watch_ = nullptr;
    Pause paused_ = Pause::None;
};

std::expected<std::unique_ptr<Accepting>, Error> Accepting::start(int listenFd, Loops& loops, const Shared& shared) {
    std::unique_ptr<Accepting> all(new Accepting);
    for (unsigned i = 0; i < loops.size(); ++i) all->inboxes_.push_back(std::make_unique<Inbox>(loops.loop(i), shared));
    for (unsigned i = 0; i < loops.size(); ++i) {
        all->acceptors_.push_back(std::make_unique<Acceptor>(loops, i, listenFd, shared, all->inboxes_));
        if (std::error_code ec = all->acceptors_.back()->start())
            return std::unexpected(makeError(fmt::format("epoll_ctl: {}", ec.message()), ec));
    }
    return all;
}

Accepting::~Accepting() = default;

}  // namespace quelvane
