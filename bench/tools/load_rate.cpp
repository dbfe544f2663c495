// Connection rate: --conns clients at once, each cycling through connect,
// handshake plus --payload bytes in one write, reading the echo, close.
// Prints cycles per second and the p50/p99 cycle time of the cycles that
// ended inside the measured window (after --warmup, for --seconds), or, with
// --cycles N, runs exactly N cycles with no warm-up and times them all.
// --mark-pid P sends P a SIGUSR1 as the measured window opens and another as
// it closes, so that a process serving the target (the bench name server)
// can count what happened inside the window.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "load.hpp"

namespace qvbench {
namespace {

struct Slot {
    int Fd = -1;
    uint64_t Start = 0;  // when this cycle's connect began
    size_t Got = 0;      // echo bytes read so far
    bool Sent = false;
};

class RateRun {
public:
    RateRun(const Flags& flags) : common_(commonFlags(flags)) {
        conns_ = static_cast<size_t>(std::max(1.0, flags.num("conns", 64)));
        echo_ = payload(static_cast<size_t>(std::max(1.0, flags.num("payload", 32))));
        request_ = handshake();
        request_.insert(request_.end(), echo_.begin(), echo_.end());
        cycleLimit_ = static_cast<uint64_t>(flags.num("cycles", 0));
        timeoutNs_ = static_cast<uint64_t>(flags.num("timeout-ms", 5000) * 1e6);
        const uint64_t now = nowNs();
        measureFrom_ = cycleLimit_ ? now : now + static_cast<uint64_t>(flags.num("warmup", 1) * 1e9);
        measureUntil_ = cycleLimit_ ? UINT64_MAX : measureFrom_ + static_cast<uint64_t>(flags.num("seconds", 5) * 1e9);
        markPid_ = static_cast<pid_t>(flags.num("mark-pid", 0));
        slots_.resize(conns_);
    }

    int run() {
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
        if (markPid_ > 0 && !cycleLimit_) mark();  // the window closed
        for (auto& s : slots_)
            if (s.Fd >= 0) close(s.Fd);
        report();
        return 0;
    }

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
    int marks_ = 0;
    std::vector<uint64_t> samples_;
    Failures failures_;

    bool finished() const {
        if (cycleLimit_) return completed_ + static_cast<uint64_t>(failures_.total()) >= cycleLimit_;
        return nowNs() >= measureUntil_;
    }

    bool markPending() const { return markPid_ > 0 && !cycleLimit_ && marks_ == 0; }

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
        if (cycleLimit_ && launched_ >= cycleLimit_) return;
        if (!cycleLimit_ && nowNs() >= measureUntil_) return;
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

    void report() {
        std::sort(samples_.begin(), samples_.end());
        double window = cycleLimit_ ? static_cast<double>(nowNs() - measureFrom_) / 1e9
                                    : static_cast<double>(measureUntil_ - measureFrom_) / 1e9;
        double cycles = cycleLimit_ ? static_cast<double>(completed_) : static_cast<double>(samples_.size());
        JsonLine()
            .text("scenario", "rate")
            .integer("conns", static_cast<long long>(conns_))
            .integer("payload", static_cast<long long>(echo_.size()))
            .num("seconds", window)
            .integer("cycles", static_cast<long long>(cycles))
            .num("rate", window > 0 ? cycles / window : 0)
            .num("p50us", percentile(samples_, 50) / 1e3)
            .num("p99us", percentile(samples_, 99) / 1e3)
            .integer("failures", failures_.total())
            .text("failureKinds", failures_.summary())
            .print();
    }
};

}  // namespace

int runRate(const Flags& flags) {
    if (auto bad = flags.unknown({"target", "sources", "conns", "payload", "seconds", "warmup", "cycles", "timeout-ms",
                                      "mark-pid"});
        !bad.empty())
        die("rate: unknown flag --{}", bad[0]);
    RateRun run(flags);
    return run.run();
}

}  // namespace qvbench
