// Burst: what a crowd reconnecting at once sees (a game server back after a
// restart, a network back after a blip). --clients connections are started
// within --window-ms, evenly spaced; each sends the handshake plus --payload
// bytes in one write, reads the echo and closes. A client counts as served
// once its echo is complete: routed, connected to the backend and replayed.
//
// Prints, over the served clients, p50/p99/max of the time from each one's
// connect to the end of its echo, and the time from the first connect until
// the last client was served. A client not served within --timeout-ms of its
// connect fails, so the run ends by itself.
//
// The generator's own work inside the window is kept small: every socket is
// made and bound before it, and each is registered once, edge-triggered, for
// both the end of its connect and its echo.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "load.hpp"

namespace qvbench {
namespace {

constexpr int kStartsPerTurn = 16;

enum class State { Waiting, Connecting, Echoing, Served, Failed };

struct Client {
    int Fd = -1;
    State Is = State::Waiting;
    uint64_t Start = 0;  // when its connect was made
    size_t Got = 0;      // echo bytes read so far
};

class BurstRun {
public:
    explicit BurstRun(const Flags& flags) : common_(commonFlags(flags)) {
        clients_.resize(static_cast<size_t>(std::max(1.0, flags.num("clients", 5000))));
        windowNs_ = static_cast<uint64_t>(std::max(0.0, flags.num("window-ms", 100)) * 1e6);
        timeoutNs_ = static_cast<uint64_t>(std::max(1.0, flags.num("timeout-ms", 10000)) * 1e6);
        echo_ = payload(static_cast<size_t>(std::max(1.0, flags.num("payload", 32))));
        request_ = handshake();
        request_.insert(request_.end(), echo_.begin(), echo_.end());
    }

    int run() {
        const size_t n = clients_.size();
        for (size_t i = 0; i < n; ++i) {
            Client& c = clients_[i];
            c.Fd = prepareSocket(common_.Sources[i % common_.Sources.size()]);
            if (c.Fd < 0) {
                int err = -c.Fd;
                c.Fd = -1;
                fail(c, "socket", err);
            }
        }
        t0_ = nowNs();
        uint64_t lastSweep = t0_;
        while (ended_ < n) {
            uint64_t now = nowNs();
            // A few starts at a time when behind: the clients already started
            // are served in between, so their times hold no backlog of starts.
            for (int k = 0; k < kStartsPerTurn && next_ < n && now >= due(next_); ++k) {
                start(next_++);
                now = nowNs();
            }
            // Until every client is started, wake in time for the next one.
            uint64_t waitNs = next_ < n ? std::min<uint64_t>(due(next_) - std::min(due(next_), now), 20'000'000)
                                        : 20'000'000;
            int events = poll_.waitNs(waitNs);
            for (int e = 0; e < events; ++e) step(poll_.event(e).data.u64, poll_.event(e).events);
            now = nowNs();
            if (now - lastSweep > 20'000'000) {
                sweep(now);
                lastSweep = now;
            }
        }
        report();
        return 0;
    }

private:
    Common common_;
    Poller poll_;
    std::vector<Client> clients_;
    std::vector<uint8_t> echo_, request_;
    uint64_t windowNs_ = 0, timeoutNs_ = 0, t0_ = 0, lastStart_ = 0, lastServed_ = 0;
    size_t next_ = 0, ended_ = 0;
    std::vector<uint64_t> samples_;
    Failures failures_;

    uint64_t due(size_t i) const {
        const size_t n = clients_.size();
        return t0_ + (n > 1 ? windowNs_ * i / (n - 1) : 0);
    }

    void start(size_t i) {
        Client& c = clients_[i];
        if (c.Is != State::Waiting) return;  // its socket could not be made
        c.Start = nowNs();
        lastStart_ = c.Start;
        if (int err = startPrepared(c.Fd, common_.Target); err != 0) return fail(c, "connect", -err);
        c.Is = State::Connecting;
        poll_.add(c.Fd, EPOLLIN | EPOLLOUT | EPOLLET, i);
    }

    void fail(Client& c, const char* kind, int err = 0) {
        if (err) failures_.addErrno(kind, err);
        else failures_.add(kind);
        if (c.Fd >= 0) close(c.Fd);
        c.Fd = -1;
        c.Is = State::Failed;
        ++ended_;
    }

    void step(size_t i, uint32_t events) {
        Client& c = clients_[i];
        if (c.Is == State::Connecting) {
            if (events & (EPOLLERR | EPOLLHUP))
                if (int err = connectError(c.Fd); err != 0) return fail(c, "connect", err);
            ssize_t n = send(c.Fd, request_.data(), request_.size(), MSG_NOSIGNAL);
            if (n < 0) return fail(c, "send", errno);
            if (static_cast<size_t>(n) != request_.size()) return fail(c, "short send");
            c.Is = State::Echoing;
        }
        if (c.Is != State::Echoing) return;
        // Edge-triggered: read until the echo is complete or nothing is left.
        while (c.Got < echo_.size()) {
            uint8_t buf[256];
            ssize_t n = recv(c.Fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) return fail(c, "recv", errno);
            if (n == 0) return fail(c, "closed before the echo");
            const size_t got = static_cast<size_t>(n);
            if (c.Got + got > echo_.size() || std::memcmp(buf, echo_.data() + c.Got, got) != 0)
                return fail(c, "wrong echo");
            c.Got += got;
        }
        const uint64_t now = nowNs();
        samples_.push_back(now - c.Start);
        lastServed_ = now;
        close(c.Fd);
        c.Fd = -1;
        c.Is = State::Served;
        ++ended_;
    }

    void sweep(uint64_t now) {
        for (auto& c : clients_)
            if ((c.Is == State::Connecting || c.Is == State::Echoing) && now - c.Start > timeoutNs_)
                fail(c, c.Is == State::Connecting ? "timeout while connecting" : "timeout waiting for the echo");
    }

    void report() {
        std::sort(samples_.begin(), samples_.end());
        const double ms = 1e6;
        JsonLine()
            .text("scenario", "burst")
            .integer("clients", static_cast<long long>(clients_.size()))
            .num("windowMs", static_cast<double>(windowNs_) / ms)
            .num("startedWithinMs", static_cast<double>(lastStart_ - t0_) / ms)
            .integer("served", static_cast<long long>(samples_.size()))
            .num("p50ms", percentile(samples_, 50) / ms)
            .num("p99ms", percentile(samples_, 99) / ms)
            .num("maxMs", samples_.empty() ? 0 : static_cast<double>(samples_.back()) / ms)
            .num("lastMs", samples_.empty() ? 0 : static_cast<double>(lastServed_ - t0_) / ms)
            .integer("failures", failures_.total())
            .text("failureKinds", failures_.summary())
            .print();
    }
};

}  // namespace

int runBurst(const Flags& flags) {
    if (auto bad = flags.unknown({"target", "sources", "clients", "window-ms", "payload", "timeout-ms"}); !bad.empty())
        die("burst: unknown flag --{}", bad[0]);
    BurstRun run(flags);
    return run.run();
}

}  // namespace qvbench
