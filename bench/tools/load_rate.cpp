// Connection rate: --conns clients at once, each cycling through connect,
// handshake plus --payload bytes in one write, reading the echo, close.
// Prints cycles per second and the p50/p99 cycle time of the cycles that
// ended inside the measured window (after --warmup, for --seconds), or, with
// --cycles N, runs exactly N cycles with no warm-up and times them all.
// --mark-pid P sends P a SIGUSR1 as the measured window opens and another as
// it closes, so that a process serving the target (the bench name server)
// can count what happened inside the window. --threads T splits the clients
// over T threads, each with its own epoll set, so that the load side is not
// what limits the rate (one thread tops out near 24,000 cycles/s here); the
// windows are the same for all and the figures are summed.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "load.hpp"

namespace qvbench {
namespace {

struct Slot {
    int Fd = -1;
    uint64_t Start = 0;  // when this cycle's connect began
    size_t Got = 0;      // echo bytes read so far
    bool Sent = false;
};

// What every thread of one run shares: flags read once, one window.
struct RatePlan {
    Common Target;
    std::vector<uint8_t> Echo, Request;
    uint64_t TimeoutNs = 0, MeasureFrom = 0, MeasureUntil = 0;
    bool Counted = false;  // --cycles: a fixed number, no window
};

class RateRun {
public:
    // conns clients, cycleLimit cycles in all (0: the window); markPid is
    // signalled by this run only (one thread of the run marks).
    RateRun(const RatePlan& plan, size_t conns, uint64_t cycleLimit, pid_t markPid, size_t firstSource)
        : common_(plan.Target), conns_(conns), echo_(plan.Echo), request_(plan.Request), cycleLimit_(cycleLimit),
          timeoutNs_(plan.TimeoutNs), measureFrom_(plan.MeasureFrom), measureUntil_(plan.MeasureUntil),
          nextSource_(firstSource), markPid_(markPid), counted_(plan.Counted) {
        slots_.resize(conns_);
    }

    void run() {
        for (size_t i = 0; i < conns_; ++i) start(i);
        uint64_t lastSweep = nowNs();
        while (!finished()) {
            int n = poll_.wait(markPending() ? msUntil(measureFrom_, 20) : 20);
            for (int i = 0; i < n; ++i) onEvent(poll_.event(i).data.u64);
            uint64_t now = nowNs();
            if (markPending() && now >= measureFrom_) mark();
            if (now - lastSweep > 20'000'000) {
                sweep(now);
                lastSweep = now;
            }
        }
        if (markPid_ > 0 && !counted_) mark();  // the window closed
        for (auto& s : slots_)
            if (s.Fd >= 0) close(s.Fd);
    }

    uint64_t completed() const { return completed_; }
    const std::vector<uint64_t>& samples() const { return samples_; }
    const Failures& failures() const { return failures_; }

private:
    Common common_;
    Poller poll_;
    size_t conns_ = 64;
    std::vector<uint8_t> echo_, request_;
    std::vector<Slot> slots_;
    uint64_t cycleLimit_ = 0, launched_ = 0, completed_ = 0, timeoutNs_ = 0;
    uint64_t measureFrom_ = 0, measureUntil_ = 0;
    size_t nextSource_ = 0;
    pid_t markPid_ = 0;
    bool counted_ = false;
    int marks_ = 0;
    std::vector<uint64_t> samples_;
    Failures failures_;

    bool finished() const {
        if (counted_) return completed_ + static_cast<uint64_t>(failures_.total()) >= cycleLimit_;
        return nowNs() >= measureUntil_;
    }

    bool markPending() const { return markPid_ > 0 && !counted_ && marks_ == 0; }

    static int msUntil(uint64_t t, int most) {
        const uint64_t now = nowNs();
        return now >= t ? 0 : static_cast<int>(std::min<uint64_t>(most, (t - now + 999'999) / 1'000'000));
    }

    void mark() {
        if (kill(markPid_, SIGUSR1) != 0) failures_.addErrno("mark", errno);
        ++marks_;
    }

    bool inWindow(uint64_t t) const { return t >= measureFrom_ && t <= measureUntil_; }

    void start(size_t i) {
        Slot& s = slots_[i];
        s = Slot{};
        if (counted_ && launched_ >= cycleLimit_) return;
        if (!counted_ && nowNs() >= measureUntil_) return;
        s.Start = nowNs();
        int fd = startConnect(common_.Sources[nextSource_++ % common_.Sources.size()], common_.Target);
        ++launched_;
        if (fd < 0) {
            // Retried by the next sweep, so a refused port does not spin.
            failures_.addErrno("connect", -fd);
            return;
        }
        s.Fd = fd;
        poll_.add(fd, EPOLLOUT, i);
    }

    void fail(size_t i, const char* kind, int err = 0) {
        Slot& s = slots_[i];
        if (err) failures_.addErrno(kind, err);
        else failures_.add(kind);
        if (s.Fd >= 0) close(s.Fd);
        s.Fd = -1;
        start(i);
    }

    void finish(size_t i) {
        Slot& s = slots_[i];
        close(s.Fd);
        s.Fd = -1;
        const uint64_t now = nowNs();
        if (inWindow(now)) samples_.push_back(now - s.Start);
        ++completed_;
        start(i);
    }

    void onEvent(size_t i) {
        Slot& s = slots_[i];
        if (s.Fd < 0) return;
        if (!s.Sent) {
            if (int err = connectError(s.Fd); err != 0) return fail(i, "connect", err);
            ssize_t n = send(s.Fd, request_.data(), request_.size(), MSG_NOSIGNAL);
            if (n < 0) return fail(i, "send", errno);
            if (static_cast<size_t>(n) != request_.size()) return fail(i, "short send");
            s.Sent = true;
            poll_.modify(s.Fd, EPOLLIN, i);
            return;
        }
        uint8_t buf[256];
        ssize_t n = recv(s.Fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n < 0) return fail(i, "recv", errno);
        if (n == 0) return fail(i, "closed before the echo");
        size_t got = static_cast<size_t>(n);
        if (s.Got + got > echo_.size() || std::memcmp(buf, echo_.data() + s.Got, got) != 0)
            return fail(i, "wrong echo");
        s.Got += got;
        if (s.Got == echo_.size()) finish(i);
    }

    // Restarts slots whose connect failed at once and fails cycles that
    // overran the timeout.
    void sweep(uint64_t now) {
        for (size_t i = 0; i < slots_.size(); ++i) {
            Slot& s = slots_[i];
            if (s.Fd < 0 && s.Start != 0) start(i);
            else if (s.Fd >= 0 && now - s.Start > timeoutNs_) fail(i, "timeout");
        }
    }
};

}  // namespace

int runRate(const Flags& flags) {
    if (auto bad = flags.unknown({"target", "sources", "conns", "payload", "seconds", "warmup", "cycles", "timeout-ms",
                                      "mark-pid", "threads"});
        !bad.empty())
        die("rate: unknown flag --{}", bad[0]);
    RatePlan plan;
    plan.Target = commonFlags(flags);
    const size_t conns = static_cast<size_t>(std::max(1.0, flags.num("conns", 64)));
    const size_t threads = std::min(conns, static_cast<size_t>(std::max(1.0, flags.num("threads", 1))));
    plan.Echo = payload(static_cast<size_t>(std::max(1.0, flags.num("payload", 32))));
    plan.Request = handshake();
    plan.Request.insert(plan.Request.end(), plan.Echo.begin(), plan.Echo.end());
    const uint64_t cycles = static_cast<uint64_t>(flags.num("cycles", 0));
    plan.Counted = cycles > 0;
    plan.TimeoutNs = static_cast<uint64_t>(flags.num("timeout-ms", 5000) * 1e6);
    const uint64_t now = nowNs();
    plan.MeasureFrom = plan.Counted ? now : now + static_cast<uint64_t>(flags.num("warmup", 1) * 1e9);
    plan.MeasureUntil =
        plan.Counted ? UINT64_MAX : plan.MeasureFrom + static_cast<uint64_t>(flags.num("seconds", 5) * 1e9);
    const pid_t markPid = static_cast<pid_t>(flags.num("mark-pid", 0));

    // Clients and cycles shared out as evenly as they go; thread 0 marks.
    std::vector<std::unique_ptr<RateRun>> runs;
    for (size_t t = 0; t < threads; ++t) {
        size_t share = conns / threads + (t < conns % threads ? 1 : 0);
        uint64_t limit = cycles / threads + (t < cycles % threads ? 1 : 0);
        runs.push_back(std::make_unique<RateRun>(plan, share, limit, t == 0 ? markPid : 0, t));
    }
    std::vector<std::thread> workers;
    for (size_t t = 1; t < threads; ++t) workers.emplace_back([&run = *runs[t]] { run.run(); });
    runs[0]->run();
    for (auto& w : workers) w.join();

    std::vector<uint64_t> samples;
    uint64_t completed = 0;
    Failures failures;
    for (auto& r : runs) {
        samples.insert(samples.end(), r->samples().begin(), r->samples().end());
        completed += r->completed();
        failures.merge(r->failures());
    }
    std::sort(samples.begin(), samples.end());
    double window = plan.Counted ? static_cast<double>(nowNs() - plan.MeasureFrom) / 1e9
                                 : static_cast<double>(plan.MeasureUntil - plan.MeasureFrom) / 1e9;
    double done = plan.Counted ? static_cast<double>(completed) : static_cast<double>(samples.size());
    JsonLine()
        .text("scenario", "rate")
        .integer("conns", static_cast<long long>(conns))
        .integer("threads", static_cast<long long>(threads))
        .integer("payload", static_cast<long long>(plan.Echo.size()))
        .num("seconds", window)
        .integer("cycles", static_cast<long long>(done))
        .num("rate", window > 0 ? done / window : 0)
        .num("p50us", percentile(samples, 50) / 1e3)
        .num("p99us", percentile(samples, 99) / 1e3)
        .integer("failures", failures.total())
        .text("failureKinds", failures.summary())
        .print();
    return 0;
}

}  // namespace qvbench
