// Throughput and ping-pong: long-lived connections through the target.
//
// stream: --conns connections, each sends the handshake and a mode word, then
// either uploads without end into the backend's sink (--dir up) or downloads
// from its source (--dir down). The load side copies no payload, so that it is
// not what limits the transfer: uploads go out with sendfile from a memory
// file (the socket takes references to its pages), downloads are discarded
// with recv(MSG_TRUNC), which TCP consumes without copying. Up to 1 MiB a
// call; --threads T spreads the connections over T threads, each with its own
// epoll set, so that many streams are not limited by one client thread.
// Prints Gbit/s over the measured window (after --warmup, for --seconds):
// the bytes the kernel took from or handed to the load generator's sockets.
//
// pingpong: one connection; --size bytes out, the same bytes back, again and
// again. Prints p50/p99/p99.9/mean round-trip time of the measured rounds.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "load.hpp"

namespace qvbench {
namespace {

constexpr size_t kStreamChunk = 1024 * 1024;  // the most one call moves
// Bounds each attempt on its own. runStream connects one at a time, so 8 connections that all time
// out hold the start back for 40 seconds.
constexpr int kConnectTimeoutMs = 5000;

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One thread's streams, moved until `until`; bytes moved inside [from, until)
// are counted. The caller owns and closes the fds.
struct StreamShare {
    std::vector<int> Fds;
    unsigned long long Measured = 0;
    Failures Failed;
};

// Moves what the socket takes (up) or has (down), without copying payload.
ssize_t moveOnce(int fd, bool up, int file) {
    if (up) {
        off_t at = 0;  // every call sends the file from its start; the file's own offset stays
        return sendfile(fd, file, &at, kStreamChunk);
    }
    return recv(fd, nullptr, kStreamChunk, MSG_DONTWAIT | MSG_TRUNC);
}

void pump(StreamShare& share, bool up, uint64_t from, uint64_t until) {
    Poller poll;
    for (size_t i = 0; i < share.Fds.size(); ++i) poll.add(share.Fds[i], up ? EPOLLOUT : EPOLLIN, i);
    const int file = up ? memoryFile(std::vector<char>(kStreamChunk, 'x')) : -1;
    std::vector<bool> dead(share.Fds.size(), false);
    size_t alive = share.Fds.size();
    for (uint64_t now = nowNs(); now < until && alive > 0; now = nowNs()) {
        int n = poll.wait(50);
        for (int e = 0; e < n; ++e) {
            size_t i = poll.event(e).data.u64;
            if (dead[i]) continue;
            int fd = share.Fds[i];
            ssize_t moved = moveOnce(fd, up, file);
            if (moved > 0) {
                uint64_t t = nowNs();
                if (t >= from && t < until) share.Measured += static_cast<unsigned long long>(moved);
                continue;
            }
            if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            share.Failed.addErrno(up ? "sendfile" : "recv", moved == 0 ? EPIPE : errno);
            dead[i] = true;
            --alive;
        }
    }
    if (file >= 0) close(file);
}

}  // namespace

int runStream(const Flags& flags) {
    if (auto bad = flags.unknown({"target", "sources", "conns", "dir", "seconds", "warmup", "threads"}); !bad.empty())
        die("stream: unknown flag --{}", bad[0]);
    const Common common = commonFlags(flags);
    const std::string dir = flags.str("dir", "");
    if (dir != "up" && dir != "down") die("stream: --dir up|down");
    const bool up = dir == "up";
    const size_t conns = static_cast<size_t>(std::max(1.0, flags.num("conns", 1)));

    std::vector<uint8_t> opening = handshake();
    const std::string_view word = up ? kSinkWord : kSourceWord;
    opening.insert(opening.end(), word.begin(), word.end());

    const size_t threads = std::min(conns, static_cast<size_t>(std::max(1.0, flags.num("threads", 1))));
    Failures failures;
    std::vector<int> fds;
    std::vector<StreamShare> shares(threads);
    for (size_t i = 0; i < conns; ++i) {
        int fd = connectWait(common.Sources[i % common.Sources.size()], common.Target, kConnectTimeoutMs);
        if (fd < 0 || !sendAll(fd, opening.data(), opening.size())) {
            failures.addErrno("connect", fd < 0 ? -fd : errno);
            if (fd >= 0) close(fd);
            continue;
        }
        setNonBlocking(fd);
        shares[fds.size() % threads].Fds.push_back(fd);
        fds.push_back(fd);
    }

    const uint64_t from = nowNs() + static_cast<uint64_t>(flags.num("warmup", 1) * 1e9);
    const uint64_t until = from + static_cast<uint64_t>(flags.num("seconds", 5) * 1e9);
    std::vector<std::thread> workers;
    for (size_t t = 1; t < threads; ++t) workers.emplace_back([&, t] { pump(shares[t], up, from, until); });
    pump(shares[0], up, from, until);
    for (auto& w : workers) w.join();
    unsigned long long measured = 0;
    for (auto& sh : shares) {
        measured += sh.Measured;
        failures.merge(sh.Failed);
    }
    for (int fd : fds) close(fd);
    const double window = static_cast<double>(until - from) / 1e9;
    JsonLine()
        .text("scenario", "stream")
        .text("dir", dir)
        .integer("conns", static_cast<long long>(conns))
        .integer("connected", static_cast<long long>(fds.size()))
        .integer("threads", static_cast<long long>(threads))
        .num("seconds", window)
        .num("bytes", static_cast<double>(measured))
        .num("gbps", static_cast<double>(measured) * 8 / window / 1e9)
        .integer("failures", failures.total())
        .text("failureKinds", failures.summary())
        .print();
    return 0;
}

int runPingPong(const Flags& flags) {
    if (auto bad = flags.unknown({"target", "sources", "size", "seconds", "count", "warmup-count"}); !bad.empty())
        die("pingpong: unknown flag --{}", bad[0]);
    const Common common = commonFlags(flags);
    const size_t size = static_cast<size_t>(std::max(1.0, flags.num("size", 64)));
    const long warmup = static_cast<long>(flags.num("warmup-count", 1000));
    const long count = static_cast<long>(flags.num("count", 0));
    // Taken before the connect, so connecting and the warm-up rounds both use up --seconds. It is
    // ignored when --count is positive.
    const uint64_t until = nowNs() + static_cast<uint64_t>(flags.num("seconds", 5) * 1e9);

    Failures failures;
    std::vector<uint64_t> samples;
    int fd = connectWait(common.Sources[0], common.Target, kConnectTimeoutMs);
    if (fd < 0) failures.addErrno("connect", -fd);
    if (fd >= 0 && !sendAll(fd, handshake().data(), handshake().size())) failures.addErrno("send", errno);
    // After a failed connect or handshake the rounds are skipped, but the result line is still
    // printed, with 0 rounds.
    if (fd >= 0 && failures.total() == 0) {
        timeval tv{5, 0};  // a lost echo ends the run instead of hanging it
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::vector<uint8_t> out = payload(size);
        std::vector<uint8_t> in(size);
        for (long round = 0;; ++round) {
            // With --count 100 and a warm-up of 1000, rounds 0 to 1099 run and the last 100 are
            // sampled. Without a count the deadline decides, even if the warm-up is not over.
            if (count > 0 ? round >= warmup + count : nowNs() >= until) break;
            uint64_t start = nowNs();
            if (!sendAll(fd, out.data(), size)) {
                failures.addErrno("send", errno);
                break;
            }
            size_t got = 0;
            // TCP may deliver the echo in pieces. A close, an error or the receive timeout leaves
            // got below size, which the check after the loop turns into a failure.
            while (got < size) {
                ssize_t n = recv(fd, in.data() + got, size - got, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < size) {
                failures.addErrno("recv", got == 0 && errno ? errno : EPIPE);
                break;
            }
            if (in != out) {
                failures.add("wrong echo");
                break;
            }
            // The sample is taken after the comparison, so checking the bytes is part of the
            // measured time.
            if (round >= warmup) samples.push_back(nowNs() - start);
        }
    }
    if (fd >= 0) close(fd);
    // percentile gets sorted nanoseconds; dividing by 1e3 prints microseconds, so 42500 becomes
    // 42.5.
    std::vector<uint64_t> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0;
    for (uint64_t s : samples) mean += static_cast<double>(s);
    mean = samples.empty() ? 0 : mean / static_cast<double>(samples.size());
    JsonLine()
        .text("scenario", "pingpong")
        .integer("size", static_cast<long long>(size))
        .integer("rounds", static_cast<long long>(samples.size()))
        .num("p50us", percentile(sorted, 50) / 1e3)
        .num("p99us", percentile(sorted, 99) / 1e3)
        .num("p999us", percentile(sorted, 99.9) / 1e3)
        .num("meanUs", mean / 1e3)
        .integer("failures", failures.total())
        .text("failureKinds", failures.summary())
        .print();
    return 0;
}

}  // namespace qvbench
