// Held connections: what the target costs per connection that does nothing.
//
// idle: opens --pairs connections (at most --inflight connecting at once),
// each sending the handshake and a short ping and reading its echo, so every
// one is a routed pair. Then measures the watched processes (RSS, open
// descriptors) against their figures at rest, holds the pairs for --hold
// seconds, and pings every pair again: all must still echo.
//
// capture: opens --clients connections that send only the first --partial
// bytes of the handshake, so each waits in the target's handshake capture;
// measures as above, checks that all are still open, then completes every
// handshake and checks that each client is routed and echoes. The whole run
// must fit inside the target's handshake deadline; it prints how long the
// clients waited.
//
// Both warm the target first with 64 routed pairs, opened and closed, so
// that what the target sets up once is in the figure at rest.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "load.hpp"

namespace qvbench {
namespace {

constexpr size_t kPingSize = 8;

enum class State { Idle, Connecting, Echoing, Held, Failed };

struct Held {
    int Fd = -1;
    State Is = State::Idle;
    size_t Got = 0;  // echo bytes read of the current ping
};

// A set of connections driven through connect, send and (optionally) one
// echo, then left open.
class HoldSet {
public:
    HoldSet(const Common& common, size_t count, size_t inflight) : common_(common), inflight_(inflight) {
        conns_.resize(count);
    }
    ~HoldSet() { closeAll(); }

    Failures& failures() { return failures_; }
    size_t size() const { return conns_.size(); }

    // Connects every connection and sends it `first`; with expectEcho, each
    // also sends a ping and must read its echo before it counts as held.
    // Returns how many are held; gives up after timeoutSeconds.
    size_t open(const std::vector<uint8_t>& first, bool expectEcho, double timeoutSeconds) {
        first_ = first;
        expectEcho_ = expectEcho;
        size_t next = 0, busy = 0, done = 0;
        const uint64_t until = nowNs() + static_cast<uint64_t>(timeoutSeconds * 1e9);
        while (done < conns_.size() && nowNs() < until) {
            while (busy < inflight_ && next < conns_.size()) {
                if (start(next++)) ++busy;
                else ++done;
            }
            int n = poll_.wait(50);
            for (int e = 0; e < n; ++e) {
                size_t i = poll_.event(e).data.u64;
                State before = conns_[i].Is;
                step(i);
                State after = conns_[i].Is;
                if (before != after && (after == State::Held || after == State::Failed)) {
                    --busy;
                    ++done;
                }
            }
        }
        for (auto& c : conns_)
            if (c.Is == State::Connecting || c.Is == State::Echoing) failWith(c, "timeout while opening");
        return count(State::Held);
    }

    // Sends a fresh ping on every held connection and waits for all echoes;
    // returns how many echoed. Connections that fail are marked failed.
    size_t pingAll(double timeoutSeconds, const char* what) {
        size_t waiting = 0;
        for (size_t i = 0; i < conns_.size(); ++i) {
            Held& c = conns_[i];
            if (c.Is != State::Held) continue;
            if (send(c.Fd, ping(i).data(), kPingSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kPingSize)) {
                failWith(c, what);
                continue;
            }
            c.Is = State::Echoing;
            c.Got = 0;
            ++waiting;
        }
        const uint64_t until = nowNs() + static_cast<uint64_t>(timeoutSeconds * 1e9);
        while (waiting > 0 && nowNs() < until) {
            int n = poll_.wait(50);
            for (int e = 0; e < n; ++e) {
                size_t i = poll_.event(e).data.u64;
                if (conns_[i].Is != State::Echoing) continue;
                step(i);
                if (conns_[i].Is != State::Echoing) --waiting;
            }
        }
        for (auto& c : conns_)
            if (c.Is == State::Echoing) failWith(c, what);
        return count(State::Held);
    }

    // Sends bytes to every held connection and expects a ping echo after
    // them: completes the handshakes of capture clients.
    size_t completeAll(const std::vector<uint8_t>& rest, double timeoutSeconds) {
        for (size_t i = 0; i < conns_.size(); ++i) {
            Held& c = conns_[i];
            if (c.Is != State::Held) continue;
            if (!sendAll(c.Fd, rest.data(), rest.size())) failWith(c, "send rest of handshake");
        }
        return pingAll(timeoutSeconds, "no echo after the handshake completed");
    }

    // Watches held connections for timeoutSeconds; any that the target closes
    // is marked failed. Returns how many are still held.
    size_t hold(double seconds) {
        const uint64_t until = nowNs() + static_cast<uint64_t>(seconds * 1e9);
        while (nowNs() < until) {
            int n = poll_.wait(50);
            for (int e = 0; e < n; ++e) {
                Held& c = conns_[poll_.event(e).data.u64];
                if (c.Is == State::Held) failWith(c, "closed or sent while held");
            }
        }
        return count(State::Held);
    }

    // How many held connections are still open (no end of stream or error
    // waiting), without reading anything.
    size_t stillOpen() {
        size_t open = 0;
        for (auto& c : conns_) {
            if (c.Is != State::Held) continue;
            char b;
            ssize_t n = recv(c.Fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
        }
        return open;
    }

    void closeAll() {
        for (auto& c : conns_)
            if (c.Fd >= 0) {
                close(c.Fd);
                c.Fd = -1;
            }
    }

private:
    const Common& common_;
    size_t inflight_;
    Poller poll_;
    std::vector<Held> conns_;
    std::vector<uint8_t> first_;
    bool expectEcho_ = false;
    Failures failures_;

    static std::vector<uint8_t> ping(size_t i) { return payload(kPingSize, static_cast<unsigned>(i)); }

    size_t count(State s) const {
        return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [s](const Held& c) { return c.Is == s; }));
    }

    void failWith(Held& c, const char* kind, int err = 0) {
        if (err) failures_.addErrno(kind, err);
        else failures_.add(kind);
        if (c.Fd >= 0) close(c.Fd);
        c.Fd = -1;
        c.Is = State::Failed;
    }

    // Starts connection i; false when it failed at once.
    bool start(size_t i) {
        Held& c = conns_[i];
        int fd = startConnect(common_.Sources[i % common_.Sources.size()], common_.Target);
        if (fd < 0) {
            failWith(c, "connect", -fd);
            return false;
        }
        c.Fd = fd;
        c.Is = State::Connecting;
        poll_.add(fd, EPOLLOUT, i);
        return true;
    }

    void step(size_t i) {
        Held& c = conns_[i];
        if (c.Is == State::Connecting) {
            if (int err = connectError(c.Fd); err != 0) return failWith(c, "connect", err);
            std::vector<uint8_t> out = first_;
            if (expectEcho_) {
                auto p = ping(i);
                out.insert(out.end(), p.begin(), p.end());
            }
            if (send(c.Fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
                return failWith(c, "send", errno);
            poll_.modify(c.Fd, EPOLLIN, i);
            c.Is = expectEcho_ ? State::Echoing : State::Held;
            c.Got = 0;
            return;
        }
        if (c.Is != State::Echoing) return;
        uint8_t buf[kPingSize];
        ssize_t n = recv(c.Fd, buf, kPingSize - c.Got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) return failWith(c, n == 0 ? "closed before the echo" : "recv", n == 0 ? 0 : errno);
        if (std::memcmp(buf, ping(i).data() + c.Got, static_cast<size_t>(n)) != 0) return failWith(c, "wrong echo");
        c.Got += static_cast<size_t>(n);
        if (c.Got == kPingSize) c.Is = State::Held;
    }
};

struct Watch {
    std::vector<pid_t> Pids;
    bool Children = false;
    Usage now() const { return Pids.empty() ? Usage{} : usageOf(Pids, Children); }
};

Watch watchFlags(const Flags& flags) {
    Watch w;
    if (flags.has("watch")) w.Pids = parsePids(flags.str("watch", ""));
    w.Children = flags.num("watch-children", 0) != 0;
    return w;
}

void warm(const Common& common) {
    HoldSet warmup(common, 64, 64);
    warmup.open(handshake(), true, 10);
}

JsonLine& usageFields(JsonLine& line, const Usage& rest, const Usage& held, size_t count, const char* perName) {
    const double n = static_cast<double>(std::max<size_t>(count, 1));
    return line.integer("processes", held.Processes)
        .integer("rssRestKb", rest.RssKb)
        .integer("rssHeldKb", held.RssKb)
        .num(perName, static_cast<double>(held.RssKb - rest.RssKb) * 1024 / n)
        .integer("fdsRest", rest.Fds)
        .integer("fdsHeld", held.Fds)
        .num("fdsPerConn", static_cast<double>(held.Fds - rest.Fds) / n);
}

}  // namespace

int runIdlePairs(const Flags& flags) {
    if (auto bad = flags.unknown({"target", "sources", "pairs", "watch", "watch-children", "hold", "settle", "inflight"});
        !bad.empty())
        die("idle: unknown flag --{}", bad[0]);
    const Common common = commonFlags(flags);
    const Watch watch = watchFlags(flags);
    const size_t pairs = static_cast<size_t>(std::max(1.0, flags.num("pairs", 5000)));
    const double settle = flags.num("settle", 1);

    warm(common);
    sleepSeconds(settle);
    const Usage rest = watch.now();
    HoldSet set(common, pairs, static_cast<size_t>(flags.num("inflight", 256)));
    const uint64_t t0 = nowNs();
    const size_t opened = set.open(handshake(), true, 60);
    const double openSeconds = static_cast<double>(nowNs() - t0) / 1e9;
    sleepSeconds(settle);
    const Usage held = watch.now();
    const size_t afterHold = set.hold(flags.num("hold", 2));
    const size_t echoed = set.pingAll(20, "no echo after the hold");
    set.closeAll();

    JsonLine line;
    line.text("scenario", "idle").integer("pairs", static_cast<long long>(pairs)).integer("opened", static_cast<long long>(opened));
    line.num("openSeconds", openSeconds);
    usageFields(line, rest, held, opened, "rssPerPairB");
    line.integer("heldAfterHold", static_cast<long long>(afterHold))
        .integer("echoedAfter", static_cast<long long>(echoed))
        .integer("failures", set.failures().total())
        .text("failureKinds", set.failures().summary())
        .print();
    return 0;
}

int runCapture(const Flags& flags) {
    if (auto bad =
            flags.unknown({"target", "sources", "clients", "watch", "watch-children", "partial", "settle", "inflight"});
        !bad.empty())
        die("capture: unknown flag --{}", bad[0]);
    const Common common = commonFlags(flags);
    const Watch watch = watchFlags(flags);
    const size_t clients = static_cast<size_t>(std::max(1.0, flags.num("clients", 5000)));
    const double settle = flags.num("settle", 0.5);
    const auto& hs = handshake();
    const size_t partial = std::clamp<size_t>(static_cast<size_t>(flags.num("partial", 5)), 1, hs.size() - 1);
    const std::vector<uint8_t> head(hs.begin(), hs.begin() + static_cast<long>(partial));
    const std::vector<uint8_t> rest(hs.begin() + static_cast<long>(partial), hs.end());

    warm(common);
    sleepSeconds(settle);
    const Usage before = watch.now();
    HoldSet set(common, clients, static_cast<size_t>(flags.num("inflight", 256)));
    const uint64_t t0 = nowNs();
    const size_t opened = set.open(head, false, 8);
    sleepSeconds(settle);
    const Usage held = watch.now();
    const size_t open = set.stillOpen();
    const double waited = static_cast<double>(nowNs() - t0) / 1e9;
    const size_t routed = set.completeAll(rest, 20);
    set.closeAll();

    JsonLine line;
    line.text("scenario", "capture")
        .integer("clients", static_cast<long long>(clients))
        .integer("partialBytes", static_cast<long long>(partial))
        .integer("opened", static_cast<long long>(opened));
    usageFields(line, before, held, opened, "rssPerClientB");
    line.integer("openAtMeasure", static_cast<long long>(open))
        .num("waitedSeconds", waited)
        .integer("routedAfter", static_cast<long long>(routed))
        .integer("failures", set.failures().total())
        .text("failureKinds", set.failures().summary())
        .print();
    return 0;
}

}  // namespace qvbench
